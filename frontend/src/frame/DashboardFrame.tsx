// The dashboard frame: the resource sidebar on the left, the routed screen on the right.
import * as ContextMenu from '@radix-ui/react-context-menu';
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useEffect, useMemo, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import { clusterType, cut } from '@/clusters/cards';
import { useCluster } from '@/clusters/ClusterProvider';
import { readJson, writeJson } from '@/clusters/storage';
import { TypeLogo } from '@/clusters/TypeLogo';
import { kubeProxyRequest } from '@/service';
import { exploreKind, featureItems, findItem, pushVisit, RESOURCE_ITEMS, type FeatureItem, type RecentVisit, type SidebarItem } from './sidebar-items';

function useStored<T>(key: string, fallback: T): [T, (value: T) => void] {
  const [value, setValue] = useState<T>(() => readJson<T>(key, fallback));
  return [
    value,
    (next: T) => {
      writeJson(key, next);
      setValue(next);
    },
  ];
}

// Whether the current cluster serves the "argoproj.io" API group.
function useArgo(cluster: string | null): boolean {
  const [present, setPresent] = useState(false);
  useEffect(() => {
    setPresent(false);
    if (!cluster) return;
    let live = true;
    kubeProxyRequest(cluster, 'apis/argoproj.io/v1alpha1', 'GET').then(
      (answer) => {
        const empty = answer === null || answer === undefined || answer === '' || (typeof answer === 'object' && Object.keys(answer).length === 0);
        if (live) setPresent(!empty);
      },
      () => live && setPresent(false),
    );
    return () => {
      live = false;
    };
  }, [cluster]);
  return present;
}

const ROW = 'flex w-full items-center gap-2 rounded px-2 py-1 text-left text-sm hover:bg-muted';

function ClusterHeader({ collapsed }: { collapsed: boolean }) {
  const { currentContext, contexts, setCurrentContext } = useCluster();
  const navigate = useNavigate();
  const type = clusterType(currentContext?.kubeContext?.cluster ?? '', true);
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>
        <button type="button" className={`${ROW} py-2`} onClick={() => navigate('/')} title={currentContext?.name}>
          <TypeLogo type={type} size="h-7 w-7" />
          {!collapsed && (
            <span className="min-w-0">
              <span className="block truncate font-semibold">{currentContext ? cut(currentContext.name, 30) : 'No cluster selected'}</span>
              <span className="block truncate text-xs text-muted-foreground">
                {currentContext ? cut(currentContext.kubeContext?.cluster ?? '', 30) : 'Click to select a cluster'}
              </span>
            </span>
          )}
        </button>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className="z-50 w-64 rounded-md border border-border bg-background p-1 text-sm text-foreground shadow-lg">
          <ContextMenu.Label className="px-2 py-1 text-xs font-semibold text-muted-foreground">Select Cluster</ContextMenu.Label>
          {contexts.map((c) => (
            <ContextMenu.Item key={c.name} onSelect={() => setCurrentContext(c)} className="flex cursor-pointer gap-2 rounded px-2 py-1.5 outline-none data-[highlighted]:bg-muted">
              <span className="min-w-0 flex-1">
                <span className="block truncate">{c.name}</span>
                <span className="block truncate text-xs text-muted-foreground">{c.kubeContext?.cluster}</span>
              </span>
              {currentContext?.name === c.name && <span>✓</span>}
            </ContextMenu.Item>
          ))}
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

function Section({ title, folded, onFold, children }: { title: string; folded: boolean; onFold(folded: boolean): void; children: React.ReactNode }) {
  return (
    <div className="mt-2">
      <button type="button" aria-expanded={!folded} className="flex w-full items-center justify-between px-2 py-1 text-xs font-semibold text-muted-foreground" onClick={() => onFold(!folded)}>
        {title}
        <span aria-hidden="true">{folded ? '▸' : '▾'}</span>
      </button>
      {!folded && children}
    </div>
  );
}

export function Sidebar() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const { currentContext } = useCluster();
  const [collapsed, setCollapsed] = useStored<boolean>('sidebar-collapsed', false);
  const [selected, setSelected] = useStored<string | null>('sidebar-selected-item', exploreKind(pathname));
  const [expanded, setExpanded] = useStored<string[]>('sidebar-expanded-items', []);
  const [featuresExpanded, setFeaturesExpanded] = useStored<string[]>('advanced-features-expanded', []);
  const [visits, setVisits] = useStored<RecentVisit[]>('recent-visited-resources', []);
  const [recentFolded, setRecentFolded] = useStored<boolean>('recent-section-collapsed', true);
  const [advancedFolded, setAdvancedFolded] = useStored<boolean>('advanced-section-collapsed', true);
  const [resourcesFolded, setResourcesFolded] = useState(false);
  const [showVisits, setShowVisits] = useState(() => readJson<unknown>('show-recent-visits', true) !== false);
  const argo = useArgo(currentContext?.name ?? null);
  const features = useMemo(() => featureItems(argo), [argo]);

  // Cmd/Ctrl+S collapses or expands the sidebar while the frame is shown.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey) || event.key.toLowerCase() !== 's') return;
      event.preventDefault();
      document.getElementById('sidebar-collapse')?.click();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // "show-recent-visits" is re-read every second and on storage events.
  useEffect(() => {
    const read = () => setShowVisits(readJson<unknown>('show-recent-visits', true) !== false);
    const timer = setInterval(read, 1000);
    window.addEventListener('storage', read);
    return () => {
      clearInterval(timer);
      window.removeEventListener('storage', read);
    };
  }, []);

  // The selection follows the route, and a screen that is no resource list selects none;
  // visits of resource lists are remembered.
  useEffect(() => {
    const kind = exploreKind(pathname);
    const item = kind === null ? undefined : findItem(RESOURCE_ITEMS, kind);
    if (!kind || !item) {
      if (selected !== null) setSelected(null);
      return;
    }
    if (selected !== kind) setSelected(kind);
    const parent = RESOURCE_ITEMS.find((group) => group.children?.some((c) => c.id === kind));
    if (parent && !expanded.includes(parent.id)) setExpanded([...expanded, parent.id]);
    setVisits(pushVisit(readJson<RecentVisit[]>('recent-visited-resources', []), { id: kind, label: item.label, path: pathname, timestamp: Date.now() }));
    // Only a new path counts as a visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pathname]);

  const chooseResource = (item: SidebarItem) => {
    if (!item.children) {
      setSelected(item.id);
      navigate(`/dashboard/explore/${item.id}`);
      return;
    }
    if (item.children.length === 1) {
      chooseResource(item.children[0]!);
      return;
    }
    setExpanded(expanded.includes(item.id) ? expanded.filter((id) => id !== item.id) : [...expanded, item.id]);
  };

  const chooseFeature = (item: FeatureItem) => {
    if (!item.children) return navigate(item.path);
    if (item.children.length === 1) return navigate(item.children[0]!.path);
    setFeaturesExpanded(featuresExpanded.includes(item.id) ? featuresExpanded.filter((id) => id !== item.id) : [...featuresExpanded, item.id]);
  };

  // Collapsed, a group opens a small menu of its children.
  const collapsedGroup = (item: SidebarItem) => (
    <li key={item.id}>
      <Menu.Root>
        <Menu.Trigger title={item.label} aria-label={item.label} className={`${ROW} ${item.children?.some((c) => c.id === selected) ? 'bg-muted font-semibold' : ''}`}>
          {item.label.slice(0, 2)}
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content side="right" align="start" className="z-50 min-w-[12rem] rounded-md border border-border bg-background p-1 text-sm text-foreground shadow-lg">
            <Menu.Label className="px-2 py-1 text-xs font-semibold text-muted-foreground">{item.label}</Menu.Label>
            {item.children?.map((child) => (
              <Menu.Item key={child.id} onSelect={() => chooseResource(child)} className="cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-muted">
                {child.label}
              </Menu.Item>
            ))}
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
    </li>
  );

  const resourceRows = (items: SidebarItem[], depth = 0): React.ReactNode =>
    items.map((item) => collapsed && item.children && item.children.length > 1 ? collapsedGroup(item) : (
      <li key={item.id}>
        <button
          type="button"
          title={collapsed ? item.label : undefined}
          aria-current={selected === item.id ? 'page' : undefined}
          aria-expanded={item.children && item.children.length > 1 ? expanded.includes(item.id) : undefined}
          className={`${ROW} ${selected === item.id ? 'bg-muted font-semibold' : ''}`}
          style={{ paddingLeft: `${0.5 + depth * 0.75}rem` }}
          onClick={() => chooseResource(item)}
        >
          {collapsed ? item.label.slice(0, 2) : item.label}
        </button>
        {item.children && expanded.includes(item.id) && <ul>{resourceRows(item.children, depth + 1)}</ul>}
      </li>
    ));

  const featureRows = (items: FeatureItem[], depth = 0): React.ReactNode =>
    items.map((item) => (
      <li key={item.id}>
        <button
          type="button"
          title={collapsed ? item.label : undefined}
          aria-current={pathname === item.path ? 'page' : undefined}
          className={`${ROW} ${pathname === item.path ? 'bg-muted font-semibold' : ''}`}
          style={{ paddingLeft: `${0.5 + depth * 0.75}rem` }}
          onClick={() => chooseFeature(item)}
        >
          {collapsed ? item.label.slice(0, 2) : item.label}
        </button>
        {item.children && item.children.length > 1 && featuresExpanded.includes(item.id) && <ul>{featureRows(item.children, depth + 1)}</ul>}
      </li>
    ));

  return (
    <nav aria-label="Dashboard" className={`flex shrink-0 flex-col overflow-y-auto border-r border-border p-2 ${collapsed ? 'w-16' : 'w-60'}`}>
      <div className="flex items-center justify-between">
        {!collapsed && (
          <button type="button" className="px-2 py-1 text-sm font-semibold" onClick={() => navigate('/dashboard')}>
            Overview
          </button>
        )}
        <button
          id="sidebar-collapse"
          type="button"
          aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          title={collapsed ? 'Expand Sidebar ⌘ + S' : 'Close Sidebar ⌘ + S'}
          className="rounded px-2 py-1 hover:bg-muted"
          onClick={() => setCollapsed(!collapsed)}
        >
          {collapsed ? '»' : '«'}
        </button>
      </div>
      <ClusterHeader collapsed={collapsed} />
      {showVisits && visits.length > 0 && (
        <Section title="Recent Visits" folded={recentFolded} onFold={setRecentFolded}>
          <ul>
            {visits.map((v) => (
              <li key={v.id}>
                <button type="button" className={ROW} onClick={() => navigate(v.path)}>
                  {v.label}
                </button>
              </li>
            ))}
          </ul>
        </Section>
      )}
      <Section title="Advanced Features" folded={advancedFolded} onFold={setAdvancedFolded}>
        <ul>{featureRows(features)}</ul>
      </Section>
      <Section title="Resources" folded={resourcesFolded} onFold={setResourcesFolded}>
        <ul>{resourceRows(RESOURCE_ITEMS)}</ul>
      </Section>
    </nav>
  );
}

export function DashboardFrame() {
  const { refreshContexts } = useCluster();
  useEffect(() => {
    void refreshContexts();
  }, [refreshContexts]);
  return (
    <div className="flex min-h-0 flex-1">
      <Sidebar />
      <section className="min-w-0 flex-1 overflow-auto">
        <Outlet />
      </section>
    </div>
  );
}
