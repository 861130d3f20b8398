import { describe, expect, it } from 'vitest';
import { pasteText } from './rules';
import { pasteRoads } from './TerminalView';

describe('a paste on its way to the shell', () => {
  it.each([
    ['an end-of-paste marker inside the text', 'echo SAFE\x1b[201~; echo INJECTED\n', 'echo SAFE; echo INJECTED\n'],
    ['a start marker and an end marker', '\x1b[200~ls\x1b[201~\r', 'ls\r'],
    ['the one-byte form of the marker', 'echo a\x9b201~; echo b', 'echo a; echo b'],
    ['a marker split by another escape', 'x\x1b\x1b[201~[201~y', 'x201~y'],
    ['an escape doubled before the bracket', 'x\x1b\x1b[[201~y', 'x01~y'],
    ['a title string', 'a\x1b]0;title\x07b', 'ab'],
    ['a device control string', 'a\x1bPq#0\x1b\\b', 'ab'],
    ['keys a paste could type: Ctrl+C, Ctrl+D, Ctrl+U, DEL', 'a\x03b\x04c\x15d\x7fe', 'abcde'],
    ['a lone escape at the end', 'abc\x1b', 'abc'],
    ['text with tabs and lines only', 'a\tb\nc\r\nd', 'a\tb\nc\r\nd'],
  ])('%s', (_, pasted, shell) => expect(pasteText(pasted)).toBe(shell));

  function setup() {
    const root = document.createElement('div');
    const field = document.createElement('textarea');
    root.appendChild(field);
    document.body.appendChild(root);
    const widget: string[] = [];
    field.addEventListener('paste', () => widget.push('the widget pasted by itself'));
    const pasted: string[] = [];
    const stop = pasteRoads(root, (text) => pasted.push(text));
    const paste = (text: string) => {
      const event = new Event('paste', { bubbles: true, cancelable: true });
      Object.defineProperty(event, 'clipboardData', { value: { getData: () => text } });
      field.dispatchEvent(event);
    };
    return { root, field, widget, pasted, paste, stop };
  }

  it('takes the keys and the context menu away from the widget, with the clipboard', () => {
    const { widget, pasted, paste, stop } = setup();
    paste('echo SAFE\x1b[201~; echo INJECTED\n');
    expect(pasted).toEqual(['echo SAFE\x1b[201~; echo INJECTED\n']);
    expect(widget).toEqual([]);
    stop();
  });

  it('pastes what the middle click inserted, never the clipboard its paste event carries', () => {
    const { field, widget, pasted, paste, stop } = setup();
    field.dispatchEvent(new MouseEvent('mousedown', { button: 1, bubbles: true }));
    paste('the clipboard');
    field.value = 'primary\x1b[201~ selection';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    expect(pasted).toEqual(['primary\x1b[201~ selection']);
    expect(widget).toEqual([]);
    stop();
  });
});
