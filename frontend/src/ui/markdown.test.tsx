import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Markdown, safeHref } from './Markdown';

describe('Markdown', () => {
  it('renders GitHub tables and code, and raw HTML as the text it is', () => {
    const { container } = render(
      <Markdown source={'# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<img src=x onerror="alert(1)"><script>alert(2)</script>\n\n`code`\n\n**bold** <img src=y onerror=alert(3)> after'} />,
    );
    expect(screen.getByRole('heading', { name: 'Title' })).toBeTruthy();
    expect(container.querySelector('table td')?.textContent).toBe('1');
    expect(container.querySelector('code')?.textContent).toBe('code');
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('script')).toBeNull();
    // Block and inline HTML alike: shown, escaped, not dropped.
    expect(container.textContent).toContain('<img src=x onerror="alert(1)"><script>alert(2)</script>');
    expect(container.querySelector('strong')?.textContent).toBe('bold');
    expect(container.textContent).toContain('bold <img src=y onerror=alert(3)> after');
  });

  it.each([
    ['https://example.com/a', 'https://example.com/a'],
    ['http://example.com', 'http://example.com'],
    ['mailto:me@example.com', 'mailto:me@example.com'],
    ['javascript:alert(1)', ''],
    ['data:text/html,x', ''],
    ['file:///etc/passwd', ''],
  ])('link %s becomes %j', (url, want) => {
    expect(safeHref(url)).toBe(want);
  });

  it('hands links to the caller when asked', () => {
    const open = vi.fn();
    render(<Markdown source={'[docs](https://example.com/docs) [bad](javascript:alert(1))'} onOpenLink={open} />);
    fireEvent.click(screen.getByText('docs'));
    expect(open).toHaveBeenCalledWith('https://example.com/docs');
    expect(screen.getByText('bad').closest('a')).toBeNull();
  });

  it('gives a link only its own attributes', () => {
    const { container } = render(<Markdown source={'[docs](https://example.com/docs "The docs") and a note[^1]\n\n[^1]: See [here](https://example.com).'} />);
    const names = (a: Element | null) => (a ? [...a.attributes].map((attr) => attr.name).sort() : []);
    expect(names(screen.getByText('docs').closest('a'))).toEqual(['href', 'rel', 'target', 'title']);
    expect(names(screen.getByText('here').closest('a'))).toEqual(['href', 'rel', 'target']);
    for (const a of container.querySelectorAll('a')) expect(a.getAttribute('node')).toBeNull();
    // The footnote's reference keeps what ties it to its note.
    const ref = container.querySelector('a[data-footnote-ref]');
    expect(names(ref)).toEqual(['aria-describedby', 'data-footnote-ref', 'href', 'id', 'rel', 'target']);
  });
});
