// The home screen "/": choose the cluster to work on.
import * as ContextMenu from '@radix-ui/react-context-menu';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useNavigate } from 'react-router-dom';
import { toast } from '@/shared/notices/use-toast';
import { checkClusterHealth, deleteContext, getClusterVersion, type ContextRecord } from '@/service';
import { Button, Input } from '@/ui/dialog';
import { arrangeCards, cut, groupByFile, type ClusterCard } from './cards';
import { useCluster } from './ClusterProvider';
import { DeleteDialog } from './DeleteDialog';
import { ImportDialog } from './ImportDialog';
import { RenameDialog } from './RenameDialog';
import { HOME_RELOADED_KEY, VIEW_MODE_KEY } from './storage';
import { TypeLogo } from './TypeLogo';
import { useClusterLists } from './useClusterLists';
import { useWorkspace } from './WorkspaceProvider';

export type ViewMode = 'grid' | 'list' | 'tree';
type Health = 'ok' | 'bad_gateway' | 'checking';

export const HEALTH_DELAY_MS = 100;
const HEALTH_TEXT: Record<Health, string> = { ok: 'Healthy', bad_gateway: 'Bad Gateway', checking: 'Checking...' };

function readViewMode(): ViewMode {
  const stored = window.localStorage.getItem(VIEW_MODE_KEY);
  return stored === 'list' || stored === 'tree' ? stored : 'grid';
}

// Health of each card's cluster, asked once per name while the screen is shown.
function useHealth() {
  const [health, setHealth] = useState<Record<string, Health>>({});
  const asked = useRef(new Set<string>());
  const ask = useCallback((names: readonly string[]) => {
    const fresh = names.filter((n) => !asked.current.has(n));
    if (fresh.length === 0) return;
    for (const name of fresh) asked.current.add(name);
    setHealth((h) => {
      const next = { ...h };
      for (const name of fresh) next[name] = 'checking';
      return next;
    });
    for (const name of fresh) void checkClusterHealth(name).then((result) => setHealth((h) => ({ ...h, [name]: result })));
  }, []);
  const forget = useCallback((name: string) => asked.current.delete(name), []);
  return { health, ask, forget };
}

interface CardActions {
  select(card: ClusterCard): void;
  connect(card: ClusterCard): void;
  pin(card: ClusterCard): void;
  rename(card: ClusterCard): void;
  remove(card: ClusterCard): void;
  menu(card: ClusterCard): void;
}

function Details({ card, context, health, anchor }: { card: ClusterCard; context: ContextRecord | undefined; health: Health | undefined; anchor: DOMRect }) {
  const [version, setVersion] = useState<string | undefined>();
  useEffect(() => {
    let live = true;
    void getClusterVersion(card.name).then((v) => live && setVersion(v));
    return () => {
      live = false;
    };
  }, [card.name]);
  const server = context?.server ?? '';
  // Drawn over the page, so that the card's containment does not clip it.
  return createPortal(
    <div
      role="tooltip"
      style={{ left: anchor.left, top: anchor.bottom + 8 }}
      className="fixed z-30 w-72 rounded-md border border-border bg-background p-3 text-xs text-foreground shadow-xl"
    >
      <div className="flex items-center gap-2">
        <TypeLogo type={card.type} size="h-7 w-7" />
        <div className="min-w-0">
          <div className="truncate font-semibold">{card.name}</div>
          <div className="text-muted-foreground">{version ?? 'Unknown'}</div>
        </div>
      </div>
      <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-2 gap-y-1">
        <dt className="text-muted-foreground">Health</dt>
        <dd>{health ? HEALTH_TEXT[health] : 'Unknown'}</dd>
        <dt className="text-muted-foreground">Server</dt>
        <dd className="flex items-center gap-1">
          <span className="truncate">{cut(server, 30)}</span>
          <button
            type="button"
            aria-label="Copy server URL"
            title="Copy server URL"
            className="rounded px-1 hover:bg-muted"
            onClick={(e) => {
              e.stopPropagation();
              void navigator.clipboard?.writeText(server).catch(() => {});
            }}
          >
            ⧉
          </button>
        </dd>
        <dt className="text-muted-foreground">Source</dt>
        <dd>{context?.meta_data?.source === 'kubeconfig' ? 'System' : 'External'}</dd>
      </dl>
    </div>,
    document.body,
  );
}

// Cards out of view skip layout and paint; a long list stays quick to show.
const CARD_STYLE = { contentVisibility: 'auto', containIntrinsicSize: 'auto 66px' } as const;

const Card = memo(function Card({
  card,
  context,
  selected,
  pinned,
  health,
  view,
  actions,
}: {
  card: ClusterCard;
  context: ContextRecord | undefined;
  selected: boolean;
  pinned: boolean;
  health: Health | undefined;
  view: ViewMode;
  actions: CardActions;
}) {
  const [hover, setHover] = useState<DOMRect | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const row = view !== 'grid';
  return (
    <li
      data-testid="cluster-card"
      aria-selected={selected}
      tabIndex={0}
      onClick={() => actions.select(card)}
      onDoubleClick={() => actions.connect(card)}
      onKeyDown={(e) => e.key === 'Enter' && actions.connect(card)}
      onContextMenu={() => actions.menu(card)}
      onMouseEnter={(event) => {
        const element = event.currentTarget;
        timer.current = setTimeout(() => setHover(element.getBoundingClientRect()), 500);
      }}
      onMouseLeave={() => {
        clearTimeout(timer.current);
        setHover(null);
      }}
      style={CARD_STYLE}
      className={`relative cursor-pointer rounded-lg border p-3 outline-none transition-colors focus-visible:ring-2 focus-visible:ring-primary ${selected ? 'border-primary bg-muted' : 'border-border hover:bg-muted/60'} ${row ? 'flex items-center gap-3' : 'flex flex-col gap-2'}`}
    >
      <div className="flex min-w-0 items-center gap-3">
        <TypeLogo type={card.type} />
        <div className="min-w-0">
          <div className="truncate text-sm font-semibold" title={card.name}>
            {cut(card.name, 35)}
          </div>
          <div className="truncate text-xs text-muted-foreground" title={card.description}>
            {cut(card.description, 35)}
          </div>
        </div>
      </div>
      {health === 'bad_gateway' && (
        <span className="inline-flex w-fit items-center gap-1 rounded bg-amber-500/15 px-1.5 py-0.5 text-xs text-amber-500">⚠ Bad Gateway</span>
      )}
      {row && selected && (
        <div className="ml-auto flex gap-1" onClick={(e) => e.stopPropagation()}>
          <Button small variant="primary" onClick={() => actions.connect(card)}>
            Connect
          </Button>
          <Button small onClick={() => actions.pin(card)}>
            {pinned ? 'Unpin' : 'Pin'}
          </Button>
          <Button small onClick={() => actions.rename(card)}>
            Rename
          </Button>
          <Button small variant="destructive" onClick={() => actions.remove(card)}>
            Delete
          </Button>
        </div>
      )}
      {hover && <Details card={card} context={context} health={health} anchor={hover} />}
    </li>
  );
});

// One menu for every card: a right click on a card names the card it acts on.
function CardMenu({ card, pinned, actions, children }: { card: ClusterCard | null; pinned: boolean; actions: CardActions; children: React.ReactNode }) {
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>{children}</ContextMenu.Trigger>
      <ContextMenu.Portal>
        {card && (
          <ContextMenu.Content className="z-50 min-w-[10rem] rounded-md border border-border bg-background p-1 text-sm text-foreground shadow-lg">
            {(
              [
                [pinned ? 'Unpin' : 'Pin', () => actions.pin(card)],
                ['Connect', () => actions.connect(card)],
                ['Rename', () => actions.rename(card)],
                ['Delete context', () => actions.remove(card)],
              ] as const
            ).map(([label, run]) => (
              <ContextMenu.Item key={label} onSelect={run} className="cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-muted">
                {label}
              </ContextMenu.Item>
            ))}
          </ContextMenu.Content>
        )}
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

export function HomeScreen() {
  const { contexts, allContexts, currentContext, loading, error, refreshContexts, setCurrentContext, refreshInterval } = useCluster();
  const { selectedWorkspace } = useWorkspace();
  const navigate = useNavigate();
  const [view, setView] = useState<ViewMode>(readViewMode);
  const [search, setSearch] = useState('');
  const [selectedName, setSelectedName] = useState<string | null>(currentContext?.name ?? null);
  const [importOpen, setImportOpen] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<ContextRecord | null>(null);
  const [menuCard, setMenuCard] = useState<ClusterCard | null>(null);
  const { health, ask, forget } = useHealth();
  const arrived = loading || error ? null : allContexts;
  const lists = useClusterLists(selectedWorkspace, arrived);

  // The selection starts at the current cluster, once it is known.
  const selectionStarted = useRef(selectedName !== null);
  useEffect(() => {
    if (selectionStarted.current || !currentContext) return;
    selectionStarted.current = true;
    setSelectedName(currentContext.name);
  }, [currentContext]);

  // Refresh every refreshInterval milliseconds.
  useEffect(() => {
    const timer = setInterval(() => {
      refreshContexts().catch((e: unknown) => console.error('Failed to refresh contexts:', e));
    }, refreshInterval);
    return () => clearInterval(timer);
  }, [refreshInterval, refreshContexts]);

  // The one-time reload of a page session that still has no contexts.
  const stateRef = useRef({ loading, count: allContexts.length });
  stateRef.current = { loading, count: allContexts.length };
  useEffect(() => {
    const timers: ReturnType<typeof setTimeout>[] = [];
    if (window.sessionStorage.getItem(HOME_RELOADED_KEY) === null) {
      timers.push(
        setTimeout(() => {
          if (stateRef.current.count === 0 && stateRef.current.loading) {
            window.sessionStorage.setItem(HOME_RELOADED_KEY, 'true');
            timers.push(setTimeout(() => window.location.reload(), 900));
          }
        }, 1000),
      );
    } else {
      timers.push(setTimeout(() => window.sessionStorage.removeItem(HOME_RELOADED_KEY), 5000));
    }
    return () => timers.forEach(clearTimeout);
  }, []);

  const byName = useMemo(() => new Map(allContexts.map((c) => [c.name, c])), [allContexts]);
  const { pinned, cards } = useMemo(() => arrangeCards(contexts, lists.pinned, lists.recent, search), [contexts, lists.pinned, lists.recent, search]);
  const pinnedIds = new Set(pinned.map((p) => p.id));

  const connect = (card: ClusterCard) => {
    if (health[card.name] === 'bad_gateway') {
      toast({ title: 'Connection Failed', description: 'Cannot connect to cluster with Bad Gateway status', variant: 'destructive' });
      return;
    }
    const context = byName.get(card.name);
    if (!context) return;
    setCurrentContext(context);
    lists.connected(context);
    navigate(`/dashboard?cluster=${encodeURIComponent(context.name)}`);
  };

  const cleanUpDeleted = (name: string) => {
    if (selectedName === name) setSelectedName(null);
    lists.forget(name);
    forget(name);
    void refreshContexts();
  };

  const current: CardActions = {
    select: (card) => setSelectedName(card.name),
    menu: setMenuCard,
    connect,
    pin: (card) => lists.togglePinned(card),
    rename: (card) => setRenaming(card.name),
    remove: (card) => {
      const context = byName.get(card.name);
      if (!context) return;
      if (context.meta_data?.source === 'kubeconfig') {
        setDeleting(context);
        return;
      }
      deleteContext(context.name, false)
        .then(() => {
          toast({ title: 'Success', description: `Context "${context.name}" deleted successfully` });
          cleanUpDeleted(context.name);
        })
        .catch((e: unknown) => {
          toast({ title: 'Error', description: `Failed to delete context: ${e instanceof Error ? e.message : String(e)}`, variant: 'destructive' });
        });
    },
  };

  // Cards keep one actions object, which always runs the latest handlers.
  const latest = useRef(current);
  latest.current = current;
  const actions = useMemo<CardActions>(
    () => ({
      select: (card) => latest.current.select(card),
      menu: (card) => latest.current.menu(card),
      connect: (card) => latest.current.connect(card),
      pin: (card) => latest.current.pin(card),
      rename: (card) => latest.current.rename(card),
      remove: (card) => latest.current.remove(card),
    }),
    [],
  );

  // Each shown card asks once for its cluster's health, after the cards are painted.
  useEffect(() => {
    const timer = setTimeout(() => ask([...pinned, ...cards].map((c) => c.id)), HEALTH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [pinned, cards, ask]);

  const connectTarget = (): ClusterCard | undefined =>
    (selectedName ? [...cards, ...pinned].find((c) => c.id === selectedName) : undefined) ?? cards[0] ?? pinned[0];
  // "Connect" takes the selected card, else the first recent, pinned or other card.
  const firstChoice = (): ClusterCard | undefined => {
    const selected = selectedName ? [...cards, ...pinned].find((c) => c.id === selectedName) : undefined;
    if (selected) return selected;
    const recent = lists.recent.map((r) => r.kubeContext?.name).find((n) => n !== undefined && byName.has(n));
    return (recent ? cards.find((c) => c.id === recent) : undefined) ?? pinned[0] ?? connectTarget();
  };

  const renderCards = (list: ClusterCard[]) => (
    <ul className={view === 'grid' ? 'grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3' : 'flex flex-col gap-2'}>
      {list.map((card) => (
        <Card
          key={card.id}
          card={card}
          context={byName.get(card.id)}
          selected={card.id === selectedName}
          pinned={pinnedIds.has(card.id)}
          health={health[card.id]}
          view={view}
          actions={actions}
        />
      ))}
    </ul>
  );

  let body;
  if (loading && allContexts.length === 0) {
    body = <p className="py-8 text-center text-sm text-muted-foreground">Loading Kubernetes contexts...</p>;
  } else if (error) {
    body = (
      <div className="flex flex-col items-center gap-3 py-8 text-sm">
        <p role="alert" className="text-red-500">
          {error}
        </p>
        <Button onClick={() => void refreshContexts()}>Retry</Button>
      </div>
    );
  } else if (cards.length === 0) {
    body = (
      <p className="py-8 text-center text-sm text-muted-foreground">
        {search.trim() ? 'No clusters match your search criteria.' : 'No available Kubernetes contexts found.'}
      </p>
    );
  } else if (view === 'tree') {
    body = (
      <div className="space-y-4">
        {groupByFile(cards, allContexts).map((group) => (
          <details key={group.file} open>
            <summary className="cursor-pointer text-sm font-medium" title={group.file}>
              {group.label}
            </summary>
            <div className="mt-2 pl-4">{renderCards(group.cards)}</div>
          </details>
        ))}
      </div>
    );
  } else {
    body = renderCards(cards);
  }

  return (
    <CardMenu card={menuCard} pinned={menuCard !== null && pinnedIds.has(menuCard.id)} actions={actions}>
      <div className="mx-auto flex w-full max-w-6xl flex-col gap-6 px-6 py-8" onContextMenuCapture={() => setMenuCard(null)}>
        <header className="flex flex-wrap items-center gap-4">
          <svg viewBox="0 0 48 48" className="h-12 w-12" role="img" aria-label="Zephranox logo">
            <rect width="48" height="48" rx="12" className="fill-primary" />
            <path d="M14 15h20L16 33h18" fill="none" strokeWidth="4" strokeLinecap="round" strokeLinejoin="round" className="stroke-primary-foreground" />
          </svg>
          <div className="min-w-0 flex-1">
            <h1 className="text-2xl font-bold">Zephranox</h1>
            <p className="text-sm text-muted-foreground">{selectedName ? `Selected: ${selectedName}` : 'Select one cluster to get started'}</p>
          </div>
          <div className="flex gap-2">
            <Button onClick={() => setImportOpen(true)}>Load Kubeconfig</Button>
            <Button
              variant="primary"
              disabled={loading && allContexts.length === 0 ? true : cards.length + pinned.length === 0}
              onClick={() => {
                const target = firstChoice();
                if (target) connect(target);
              }}
            >
              Connect
            </Button>
            <Button onClick={() => toast({ title: 'COMING SOON', description: 'The provisioning feature is yet to be implemented' })}>Provision</Button>
          </div>
        </header>

        <section aria-labelledby="pinned-heading" className="space-y-2">
          <h2 id="pinned-heading" className="text-sm font-semibold text-muted-foreground">
            Pinned
          </h2>
          {pinned.length === 0 ? (
            <p className="text-sm text-muted-foreground">No pinned clusters yet. Right-click on a cluster to pin it.</p>
          ) : (
            renderCards(pinned)
          )}
        </section>

        <section aria-labelledby="clusters-heading" className="space-y-3">
          <div className="flex flex-wrap items-center gap-2">
            <h2 id="clusters-heading" className="mr-2 text-sm font-semibold text-muted-foreground">
              Clusters
            </h2>
            <div role="radiogroup" aria-label="View" className="inline-flex rounded-md border border-border p-0.5">
              {(['list', 'grid', 'tree'] as const).map((mode) => (
                <button
                  key={mode}
                  type="button"
                  role="radio"
                  aria-checked={view === mode}
                  aria-label={`${mode[0]!.toUpperCase()}${mode.slice(1)} view`}
                  onClick={() => {
                    setView(mode);
                    window.localStorage.setItem(VIEW_MODE_KEY, mode);
                  }}
                  className={`rounded px-2 py-1 text-xs capitalize ${view === mode ? 'bg-muted font-semibold' : ''}`}
                >
                  {mode}
                </button>
              ))}
            </div>
            <Button aria-label="Refresh contexts" title="Refresh contexts" onClick={() => void refreshContexts()}>
              ↻
            </Button>
            <Input aria-label="Search cluster" placeholder="Search cluster" value={search} onChange={(e) => setSearch(e.target.value)} className="max-w-xs" />
          </div>
          {body}
        </section>

        <ImportDialog open={importOpen} onOpenChange={setImportOpen} onUploaded={() => void refreshContexts()} />
        <RenameDialog
          name={renaming}
          onClose={() => setRenaming(null)}
          onRenamed={(oldName, newName) => {
            if (selectedName === oldName) setSelectedName(newName);
            lists.renamed(oldName, newName, byName.get(oldName));
            forget(oldName);
            void refreshContexts();
          }}
        />
        <DeleteDialog context={deleting} onClose={() => setDeleting(null)} onDeleted={cleanUpDeleted} />
      </div>
    </CardMenu>
  );
}
