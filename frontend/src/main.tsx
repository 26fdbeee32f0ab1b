// The global sheet comes first: feature sheets, imported by their components,
// follow it and may build on its rules.
import './styles.css';
import { render } from 'solid-js/web';
import { App } from './app/App';
import { createClient } from './app/bridge';
import { ClientContext } from './app/clientContext';
import { installAutomationTrace } from './app/diagnostics/automationTrace';
import { installDiagnosticHooks } from './app/diagnostics/diagnostics';
import { loadNotices } from './app/notices';

// Under WebDriver only: the log the window tests print when a wait fails.
installAutomationTrace();
const client = createClient();
// Before the first render, so that an error while rendering is reported too.
installDiagnosticHooks({ client });
const root = document.getElementById('root');
if (root)
  render(
    () => (
      <ClientContext.Provider value={client}>
        <App />
      </ClientContext.Provider>
    ),
    root,
  );

// Reachable from tests and the notices viewer without a static import.
(window as unknown as { __velnorLoadNotices?: typeof loadNotices }).__velnorLoadNotices = loadNotices;
// Reachable from end-to-end tests: the page's own client, channels included.
(window as unknown as { __velnorClient?: typeof client }).__velnorClient = client;
