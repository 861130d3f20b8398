// The list screen of each kind, by its plural, for the route table.
import type { ComponentType } from 'react';
import { ListScreen } from './ListScreen';
import { CustomResources } from './CustomResources';
import { EventsScreen } from './EventsScreen';
import { NodeList } from './NodeList';
import { DEFINITIONS } from './kinds';

const screens = new Map<string, ComponentType>();

export function screenFor(plural: string): ComponentType {
  if (plural === 'events') return EventsScreen;
  if (plural === 'customresources') return CustomResources;
  if (plural === 'nodes') return NodeList;
  let screen = screens.get(plural);
  if (!screen) {
    const def = DEFINITIONS[plural];
    if (!def) throw new Error(`no list screen for ${plural}`);
    const Screen = () => <ListScreen def={def} />;
    Object.defineProperty(Screen, 'name', { value: `${def.kind}List` });
    screens.set(plural, Screen);
    screen = Screen;
  }
  return screen;
}
