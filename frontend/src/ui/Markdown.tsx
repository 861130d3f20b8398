// The one Markdown view: GitHub-flavoured Markdown, raw HTML shown as text, and a sanitised tree,
// so text from a chart, a cluster or the assistant can never run in the page. Links open only http(s)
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
  // Off: images show as their alt text, so nothing is fetched from elsewhere.
  remoteImages?: boolean;
  // Draws a fenced block (its text and language) in place of the plain one.
  renderCode?: (code: string, language: string | undefined) => ReactNode;
  // Renderings of single elements (links, code, tables) in place of the plain ones.
  components?: Components;
}

const SAFE_SCHEMES = /^(https?:|mailto:|#)/i;

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

// Raw HTML in the source is shown as the text it is, escaped like any other
// text: never run, and never dropped.
function htmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === 'html') node.type = 'text';
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

export function safeHref(url: string): string {
  const transformed = defaultUrlTransform(url);
  return SAFE_SCHEMES.test(transformed) ? transformed : '';
}

// The attributes of a link the sanitised tree can carry (a title; the ids and marks of footnote
// links). Whatever else the renderer hands a component, its syntax-tree node among them, stays
// out of the page.
type LinkProps = AnchorHTMLAttributes<HTMLAnchorElement> & { node?: unknown; 'data-footnote-ref'?: unknown; 'data-footnote-backref'?: unknown };
const LINK_ATTRIBUTES = ['title', 'id', 'className', 'aria-describedby', 'aria-label', 'data-footnote-ref', 'data-footnote-backref'] as const;

function linkAttributes(props: LinkProps): Record<string, unknown> {
  const own: Record<string, unknown> = {};
  for (const name of LINK_ATTRIBUTES) if (props[name] !== undefined) own[name] = props[name];
  return own;
}

export function Markdown({ source, className, onOpenLink, remoteImages = true, renderCode, components }: MarkdownProps): ReactNode {
  const Link = (props: LinkProps) => {
    const { href, children } = props;
    if (!href) return <span>{children}</span>;
    return (
      <a
        {...linkAttributes(props)}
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
        remarkPlugins={[remarkGfm, htmlAsText]}
        rehypePlugins={[rehypeSanitize]}
        urlTransform={safeHref}
        components={{
          a: Link,
          ...(remoteImages ? {} : { img: ({ alt }: { alt?: string }) => <span className="italic">{alt ? `[image: ${alt}]` : '[image]'}</span> }),
          ...(renderCode
            ? {
                pre: ({ children }: { children?: ReactNode }) => <>{children}</>,
                code: ({ className: cls, children }: { className?: string; children?: ReactNode }) => {
                  const language = /language-(\S+)/.exec(cls ?? '')?.[1];
                  const text = String(children ?? '');
                  // Inline code has neither a language nor a line break.
                  return language || text.includes('\n') ? renderCode(text.replace(/\n$/, ''), language) : <code className={cls}>{children}</code>;
                },
              }
            : {}),
          ...components,
        }}
      >
        {source}
      </ReactMarkdown>
    </div>
  );
}
