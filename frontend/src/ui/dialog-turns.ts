// Dialogs that open by themselves (the first-start theme chooser, the tips)
// take turns: each one opens only after the one shown before it has closed,
// so that two modal dialogs never lie on top of each other. A dialog that the
// user opens does not queue.

export interface DialogTurn {
  // The dialog has closed, or is no longer wanted: the next one may open.
  // Releasing twice does nothing.
  release(): void;
}

interface Waiting {
  token: object;
  show: () => void;
}

let shown: object | null = null;
const waiting: Waiting[] = [];

// Calls `show` at once when no other dialog holds the turn, else when the
// ones before it have released theirs.
export function takeDialogTurn(show: () => void): DialogTurn {
  const token = {};
  const release = () => {
    const index = waiting.findIndex((w) => w.token === token);
    if (index >= 0) {
      waiting.splice(index, 1);
      return;
    }
    if (shown !== token) return;
    shown = null;
    const next = waiting.shift();
    if (next) {
      shown = next.token;
      next.show();
    }
  };
  if (shown === null) {
    shown = token;
    show();
  } else {
    waiting.push({ token, show });
  }
  return { release };
}
