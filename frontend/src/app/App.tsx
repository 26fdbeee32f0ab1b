import type { JSX } from 'solid-js';

export function App(): JSX.Element {
  return (
    <div class="app-frame">
      <header class="app-header">
        <img class="brand-mark" src="/velnor.svg" width="36" height="40" alt="" />
        <span class="app-title">Velnor</span>
      </header>
      <main class="app-main" data-testid="main">
        <p>Connect to a MongoDB deployment to start.</p>
      </main>
    </div>
  );
}
