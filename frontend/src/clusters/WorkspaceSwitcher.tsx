// The title bar's workspace switcher.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useEffect, useState } from 'react';
import { useCluster } from './ClusterProvider';
import { HOME_WORKSPACE } from './storage';
import { BADGE_CLASSES, badgeColour, badgeLetter, clusterCountText, workspaceSummary } from './workspace-badge';
import { CreateWorkspaceDialog, ManageWorkspacesDialog } from './WorkspaceDialogs';
import { useWorkspace } from './WorkspaceProvider';

function Badge({ name, letter }: { name: string; letter?: string }) {
  return (
    <span data-colour={badgeColour(name)} className={`inline-flex h-5 w-5 shrink-0 items-center justify-center rounded text-[11px] font-bold ${BADGE_CLASSES[badgeColour(name)]}`}>
      {letter ?? badgeLetter(name)}
    </span>
  );
}

const ITEM = 'flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-muted';

export function WorkspaceSwitcher() {
  const { workspaces, selectedWorkspace, selectWorkspace, loading } = useWorkspace();
  const { allContexts } = useCluster();
  const [creating, setCreating] = useState(false);
  const [managing, setManaging] = useState(false);
  const isHome = selectedWorkspace === HOME_WORKSPACE;

  // A workspace that no longer exists falls back to "home".
  useEffect(() => {
    if (!loading && !isHome && !workspaces.some((w) => w.name === selectedWorkspace)) selectWorkspace(HOME_WORKSPACE);
  }, [loading, isHome, workspaces, selectedWorkspace, selectWorkspace]);

  return (
    <>
      <Menu.Root>
        <Menu.Trigger
          aria-label="Workspace"
          className="flex items-center gap-2 rounded px-2 py-1 text-sm hover:bg-muted"
          data-no-drag
        >
          {isHome ? <Badge name="Home" letter="H" /> : <Badge name={selectedWorkspace} />}
          <span className="max-w-[12rem] truncate">{isHome ? 'Home' : selectedWorkspace}</span>
          <span aria-hidden="true" className="text-xs text-muted-foreground">
            ▾
          </span>
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content align="start" sideOffset={6} className="z-50 w-72 rounded-md border border-border bg-background p-1 text-foreground shadow-lg">
            <Menu.Item className={ITEM} onSelect={() => selectWorkspace(HOME_WORKSPACE)}>
              <Badge name="Home" letter="H" />
              <span className="min-w-0">
                <span className="block font-medium">Home</span>
                <span className="block truncate text-xs text-muted-foreground">{`All clusters - ${clusterCountText(allContexts.length)}`}</span>
              </span>
              {isHome && <span className="ml-auto">✓</span>}
            </Menu.Item>
            <Menu.Separator className="my-1 h-px bg-border" />
            <Menu.Label className="px-2 py-1 text-xs font-semibold text-muted-foreground">Workspaces</Menu.Label>
            {workspaces.map((w) => (
              <Menu.Item key={w.name} className={ITEM} onSelect={() => selectWorkspace(w.name)}>
                <Badge name={w.name} />
                <span className="min-w-0">
                  <span className="block truncate font-medium">{w.name}</span>
                  <span className="block truncate text-xs text-muted-foreground">{workspaceSummary(w.clusters)}</span>
                </span>
                {w.name === selectedWorkspace && <span className="ml-auto">✓</span>}
              </Menu.Item>
            ))}
            <Menu.Separator className="my-1 h-px bg-border" />
            <Menu.Item className={ITEM} onSelect={() => setCreating(true)}>
              Create Workspace
            </Menu.Item>
            <Menu.Item className={ITEM} onSelect={() => setManaging(true)}>
              Manage Workspaces
            </Menu.Item>
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
      <CreateWorkspaceDialog open={creating} onOpenChange={setCreating} />
      <ManageWorkspacesDialog open={managing} onOpenChange={setManaging} />
    </>
  );
}
