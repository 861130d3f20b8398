// The code blocks on screen in the chat, by their short ids, so that "@:"
// can list them and attach their code.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';

export interface CodeBlockValue {
  codeBlocks: ReadonlyMap<string, string>;
  registerCodeBlock(id: string, code: string): void;
  unregisterCodeBlock(id: string): void;
  getCodeBlock(id: string): string | undefined;
}

const CodeBlockContext = createContext<CodeBlockValue | null>(null);

const ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789';

export function newCodeBlockId(random = Math.random): string {
  return Array.from({ length: 6 }, () => ALPHABET[Math.floor(random() * ALPHABET.length)]).join('');
}

export function CodeBlockProvider({ children }: { children: ReactNode }) {
  const [codeBlocks, setCodeBlocks] = useState<Map<string, string>>(() => new Map());
  const registerCodeBlock = useCallback((id: string, code: string) => {
    setCodeBlocks((map) => (map.get(id) === code ? map : new Map(map).set(id, code)));
  }, []);
  const unregisterCodeBlock = useCallback((id: string) => {
    setCodeBlocks((map) => {
      if (!map.has(id)) return map;
      const next = new Map(map);
      next.delete(id);
      return next;
    });
  }, []);
  const getCodeBlock = useCallback((id: string) => codeBlocks.get(id), [codeBlocks]);
  const value = useMemo(() => ({ codeBlocks, registerCodeBlock, unregisterCodeBlock, getCodeBlock }), [codeBlocks, registerCodeBlock, unregisterCodeBlock, getCodeBlock]);
  return <CodeBlockContext.Provider value={value}>{children}</CodeBlockContext.Provider>;
}

export function useCodeBlocks(): CodeBlockValue {
  const value = useContext(CodeBlockContext);
  if (!value) throw new Error('useCodeBlocks must be used inside CodeBlockProvider');
  return value;
}
