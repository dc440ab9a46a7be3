// Keeps one view's failure to that view. The window is transparent, so a page that
// stops rendering looks like no app at all; instead the view says what went wrong and
// offers to try again, and the rest of the window (tabs, controls) stays usable.
import { Component } from 'react';
import type { ErrorInfo, ReactNode } from 'react';
import { errorText } from './lib/bridge';

export const VIEW_FAILED = 'Something went wrong in this view.';

export interface ErrorBoundaryProps {
  children: ReactNode;
  /** A change (another tab or view) clears the failure. */
  resetKey?: unknown;
  /** Further ways back, besides "Try again". */
  actions?: { label: string; run: () => void }[];
  compact?: boolean;
  /** Outside the app's own panel: the message brings a panel of its own, or nothing would show. */
  framed?: boolean;
}

interface ErrorBoundaryState {
  error: unknown;
  failed: boolean;
}

export default class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  state: ErrorBoundaryState = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): Partial<ErrorBoundaryState> {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('view failed:', errorText(error), info.componentStack ?? '');
  }

  componentDidUpdate(previous: ErrorBoundaryProps) {
    if (this.state.failed && !Object.is(previous.resetKey, this.props.resetKey)) this.setState({ error: null, failed: false });
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const { actions = [], compact = false, framed = false } = this.props;
    const message = (
      <div className={`view-error no-drag${compact ? ' compact' : ''}`} role="alert">
        <p className="view-error-title">{VIEW_FAILED}</p>
        {!compact && <p className="view-error-text">{errorText(this.state.error)}</p>}
        <div className="view-error-actions">
          <button type="button" className="view-error-btn" onClick={() => this.setState({ error: null, failed: false })}>
            Try again
          </button>
          {actions.map(({ label, run }) => (
            <button key={label} type="button" className="view-error-btn" onClick={run}>
              {label}
            </button>
          ))}
        </div>
      </div>
    );
    return framed ? <div className="app-shell main">{message}</div> : message;
  }
}
