// Test-only: mounts one component of the front end into the running program's
// page, under its real style sheet and command bridge. End-to-end helpers
// inject this bundle through WebDriver; it is never embedded in the program.
//
// Functions cannot cross WebDriver, so callback props are named when mounting
// and every call is recorded; props stay reactive through `setProps`.
import { createStore } from 'solid-js/store';
import { render } from 'solid-js/web';
import type { JSX } from 'solid-js';
import { createClient } from '../src/app/bridge';
import { ClientContext } from '../src/app/clientContext';
import { components, probes, type HarnessComponent } from './components';

interface Mounted {
  host: HTMLElement;
  dispose: () => void;
}

type Props = Record<string, unknown>;

export interface Harness {
  /** Names of the components that can be mounted. */
  readonly names: string[];
  /** Calls of the recorded callbacks, by prop name, each the list of its arguments. */
  calls: Record<string, unknown[][]>;
  mount(name: string, props?: Props, callbacks?: string[]): void;
  setProps(props: Props): void;
  unmount(): void;
  /** Reads state through one of the probes of ./components. */
  probe(name: string, ...args: unknown[]): unknown;
}

declare global {
  interface Window {
    __velnorHarness?: Harness;
  }
}

function install(): Harness {
  let mounted: Mounted | undefined;
  let setStore: ((props: Props) => void) | undefined;

  const harness: Harness = {
    names: Object.keys(components),
    calls: {},
    mount(name, props = {}, callbacks = []) {
      harness.unmount();
      const Component: HarnessComponent | undefined = components[name];
      if (!Component) throw new Error(`No component named ${name} in the harness.`);
      const recorded: Props = {};
      harness.calls = {};
      for (const callback of callbacks) {
        harness.calls[callback] = [];
        recorded[callback] = (...args: unknown[]) => {
          harness.calls[callback].push(args);
        };
      }
      const [store, set] = createStore<Props>({ ...props, ...recorded });
      setStore = (next) => set(next);
      const host = document.createElement('div');
      host.className = 'component-harness';
      // Above the main frame on the page's own background, so that a test sees
      // and clicks the component and a screenshot shows nothing else.
      Object.assign(host.style, {
        position: 'fixed',
        inset: '72px 0 0',
        zIndex: '100',
        display: 'grid',
        padding: '16px 96px',
        background: 'var(--theme-background)',
      });
      document.body.appendChild(host);
      // The page's real bridge, handed down as the program's entry point does.
      const client = createClient();
      const dispose = render(
        (): JSX.Element => (
          <ClientContext.Provider value={client}>
            <Component {...store} />
          </ClientContext.Provider>
        ),
        host,
      );
      mounted = { host, dispose };
    },
    setProps(props) {
      if (!setStore) throw new Error('Nothing is mounted.');
      setStore(props);
    },
    probe(name, ...args) {
      const probe = probes[name] as ((...values: unknown[]) => unknown) | undefined;
      if (!probe) throw new Error(`No probe named ${name} in the harness.`);
      return probe(...args);
    },
    unmount() {
      mounted?.dispose();
      mounted?.host.remove();
      mounted = undefined;
      setStore = undefined;
    },
  };
  return harness;
}

window.__velnorHarness ??= install();
