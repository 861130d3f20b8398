// The editor re-highlights the lines after an edit until a line ends in the
// same state as before; the highlighter's states compare by identity, and
// every line makes a new one, so one key near the top of a long text would
// re-highlight the whole rest of it. These states compare by the grammar's
// rule stack instead, as that stack's own equality defines it.
import type { languages } from 'monaco-editor/editor/editor.api.js';

interface RuleStack {
  equals(other: RuleStack): boolean;
}

// The highlighter's own state: its rule stack, and an identity equality.
type InnerState = languages.IState & { readonly ruleStack?: RuleStack };

class ComparableState implements languages.IState {
  constructor(readonly inner: InnerState) {}

  // Immutable: a line's end state is never changed, only replaced.
  clone(): ComparableState {
    return this;
  }

  equals(other: languages.IState): boolean {
    if (!(other instanceof ComparableState)) return false;
    if (other.inner === this.inner) return true;
    const mine = this.inner.ruleStack;
    const theirs = other.inner.ruleStack;
    if (!mine || !theirs) return this.inner.equals(other.inner);
    return mine === theirs || mine.equals(theirs);
  }
}

function withComparableStates(provider: languages.TokensProvider): languages.TokensProvider {
  return {
    getInitialState: () => new ComparableState(provider.getInitialState() as InnerState),
    tokenize(line, state) {
      const result = provider.tokenize(line, (state as ComparableState).inner);
      return { tokens: result.tokens, endState: new ComparableState(result.endState as InnerState) };
    },
  };
}

// Runs `register` (which sets the tokens providers of its languages) with each
// line-based provider it sets given comparable states.
export function registerWithComparableStates(api: { setTokensProvider: typeof languages.setTokensProvider }, register: () => void): void {
  const setTokensProvider = api.setTokensProvider;
  api.setTokensProvider = (id, provider) => {
    const lineBased = 'tokenize' in provider && 'getInitialState' in provider && !('tokenizeEncoded' in provider);
    return setTokensProvider(id, lineBased ? withComparableStates(provider as languages.TokensProvider) : provider);
  };
  try {
    register();
  } finally {
    api.setTokensProvider = setTokensProvider;
  }
}
