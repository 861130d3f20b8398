// The one road to the orchestrator: plain operations, settings readings and
// the streamed answers with their readers.
export * from './client';
export * from './settings';
export * from './sse';
export * from './streams';
export * from './usage';
