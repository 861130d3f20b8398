// The one Markdown view: GitHub-flavoured Markdown, no raw HTML, and a sanitised tree, so text
// from a chart, a cluster or the assistant can never run in the page. Links open only http(s)
// and mailto addresses, through the caller's handler when it gives one.
import type { AnchorHTMLAttributes, ReactNode } from 'react';
import ReactMarkdown, { defaultUrlTransform, type Components } from 'react-markdown';
import rehypeSanitize from 'rehype-sanitize';
import remarkGfm from 'remark-gfm';

export interface MarkdownProps {
  source: string;
  className?: string;
  // Called instead of following a link; without it links open in a new window.
  onOpenLink?: (href: string) => void;
  // Renderings of single elements (links, code, tables) in place of the plain ones.
  components?: Components;
}

const SAFE_SCHEMES = /^(https?:|mailto:|#)/i;

export function safeHref(url: string): string {
  const transformed = defaultUrlTransform(url);
  return SAFE_SCHEMES.test(transformed) ? transformed : '';
}

export function Markdown({ source, className, onOpenLink, components }: MarkdownProps): ReactNode {
  const Link = ({ href, children, ...rest }: AnchorHTMLAttributes<HTMLAnchorElement>) => {
    if (!href) return <span>{children}</span>;
    return (
      <a
        {...rest}
        href={href}
        target="_blank"
        rel="noopener noreferrer"
        onClick={(event) => {
          if (!onOpenLink) return;
          event.preventDefault();
          onOpenLink(href);
        }}
      >
        {children}
      </a>
    );
  };
  return (
    <div className={className ?? 'zx-markdown'}>
      <ReactMarkdown
        remarkPlugins={[remarkGfm]}
        rehypePlugins={[rehypeSanitize]}
        skipHtml
        urlTransform={safeHref}
        components={{ a: Link, ...components }}
      >
        {source}
      </ReactMarkdown>
    </div>
  );
}
