#!/usr/bin/env node
// The assistant's stand-in for `make demo`: the orchestrator double, with a short scripted
// conversation about the demo world in place of its echo. Whatever is asked, it answers about
// the shop, asks to run `kubectl get pods -n shop` (the approval card), shows the pods as the
// service lists them from the demo cluster, and makes a plan.
//
//   node tests/demo/assistant.mjs [--port N] [--service URL]   prints "listening <port>"
import { pathToFileURL } from 'node:url';
import { sseData, startFakeOrchestrator } from '../fake-orchestrator/fake-orchestrator.mjs';
import { CONTEXT } from './demo.mjs';

const COMMAND = 'kubectl get pods -n shop';

// The shop's pods as `kubectl get pods` prints them, read through the service.
export async function shopPods(service) {
  const r = await fetch(`${service}/api/v1/clusters/${CONTEXT}/api/v1/namespaces/shop/pods`, { signal: AbortSignal.timeout(5000) });
  if (!r.ok) throw new Error(`the service answered ${r.status}`);
  const rows = (await r.json()).items.map((p) => {
    const statuses = p.status?.containerStatuses ?? [];
    const ready = `${statuses.filter((c) => c.ready).length}/${(p.spec?.containers ?? []).length}`;
    const restarts = statuses.reduce((a, c) => a + (c.restartCount ?? 0), 0);
    return [p.metadata.name, ready, p.status?.phase ?? 'Unknown', String(restarts)];
  });
  const table = [['NAME', 'READY', 'STATUS', 'RESTARTS'], ...rows];
  const widths = table[0].map((_, i) => Math.max(...table.map((r) => r[i].length)));
  return table.map((r) => r.map((c, i) => c.padEnd(widths[i] + 3)).join('').trimEnd()).join('\n');
}

// Text in a few pieces, as a model streams it.
function streamed(text) {
  return text.split(/(?<=[.:,]) /).map((piece, i, all) => ({ text: sseData({ type: 'text', content: i < all.length - 1 ? `${piece} ` : piece }), delayMs: 120 }));
}

export function conversation(body, newId, pods) {
  const sessionId = typeof body?.session_id === 'string' && body.session_id ? body.session_id : newId('s');
  const traceId = newId('t');
  const callId = newId('call');
  const end = [sseData({ type: 'usage', tokens: { input: 820, output: 260 } }), sseData({ type: 'done', reason: 'stop' }), 'data: [DONE]\n\n'];
  const todos = [
    { id: newId('todo'), content: 'Read the cart-api logs around the 502s on /checkout', status: 'in_progress', priority: 'high' },
    { id: newId('todo'), content: 'Check the slow upstream that cart-api warns about (640 ms)', status: 'pending', priority: 'medium' },
    { id: newId('todo'), content: 'Compare with payments-api and postgres-0 in payments', status: 'pending', priority: 'low' },
  ];
  return [
    sseData({ type: 'session', session_id: sessionId, trace_id: traceId }),
    sseData({ type: 'iteration_start', iteration: 1 }),
    ...streamed(`The shop on **${CONTEXT}** runs storefront-frontend (3 replicas) and cart-api (2) in \`shop\`, and payments-api with postgres-0 in \`payments\`. Its logs show a \`502\` on \`/checkout\` now and then, and cart-api warns of a slow upstream. Let me look at the pods first.`),
    sseData({ type: 'tool_approval_request', tool: 'kubectl', arguments: { command: COMMAND }, call_id: callId, message: `Run \`${COMMAND}\` on ${CONTEXT}?` }),
    { awaitApproval: callId, tool: 'kubectl', timeoutMs: 300000, orElse: [...streamed('Understood: I will not run it. Ask me again when you want me to look.').map((c) => c.text), ...end] },
    sseData({ type: 'tool_call_start', tool: 'kubectl', arguments: { command: COMMAND }, call_id: callId }),
    { text: sseData({ type: 'tool_call_end', tool: 'kubectl', result: JSON.stringify({ command: COMMAND, output: pods() }), success: true, call_id: callId }), delayMs: 400 },
    sseData({ type: 'plan_created', todos, todo_count: todos.length, trace_id: traceId, call_id: callId, timestamp: new Date().toISOString() }),
    ...streamed('Every pod in `shop` is running, so the errors come from a request path rather than a crash. Here is how I would go on.'),
    ...end,
  ];
}

export async function startDemoAssistant({ port = 4689, service = 'http://127.0.0.1:4688' } = {}) {
  // The pods are read now and then, so that a chat never waits for the cluster.
  let pods = 'the pods could not be read yet';
  const refresh = () => shopPods(service).then((t) => { pods = t; }, (e) => { pods = `error: ${e.message}`; });
  await refresh();
  const timer = setInterval(refresh, 3000);
  const fake = await startFakeOrchestrator({ port, chat: (body, newId) => conversation(body, newId, () => pods) });
  return { ...fake, close: () => { clearInterval(timer); return fake.close(); } };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const arg = (name, fallback) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : fallback; };
  const fake = await startDemoAssistant({ port: Number(arg('--port', 4689)), service: arg('--service', 'http://127.0.0.1:4688') });
  console.log(`listening ${fake.port}`);
  const stop = () => fake.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
