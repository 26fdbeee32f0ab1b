import { render } from 'solid-js/web';
import { App } from './app/App';
import { loadNotices } from './app/notices';
import './styles.css';

const root = document.getElementById('root');
if (root) render(() => <App />, root);

// Reachable from tests and the notices viewer without a static import.
(window as unknown as { __velnorLoadNotices?: typeof loadNotices }).__velnorLoadNotices = loadNotices;
