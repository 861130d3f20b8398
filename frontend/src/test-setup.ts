import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// CTest runs many suites at once; give findBy* and waitFor room on a busy machine.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => cleanup());
