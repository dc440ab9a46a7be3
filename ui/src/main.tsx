import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import ErrorBoundary from './ErrorBoundary';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root element');

createRoot(root).render(
  <StrictMode>
    <ErrorBoundary framed actions={[{ label: 'Reload', run: () => window.location.reload() }]}>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
