// Compile-time check: the browser-test stand-in offers every member of the
// real desktop module, with compatible types.
import type * as Real from './index';
import * as Standin from './standin';

export const standinShape: typeof Real = Standin;
