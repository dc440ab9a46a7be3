import { useCallback, useEffect, useRef, useSyncExternalStore } from 'react';
import Pulsing from './Pulsing';
import SuggestionsPanel, { KeywordChips } from './SuggestionsPanel';
import type { CoachConfig } from './lib/settings';
import type { InterviewType, SessionState, SessionStore } from './lib/sessionStore';
import UnsentRecordings from './UnsentRecordings';
import { canStart, sessionRunning } from './lib/sessionStore';
import { formatClock, parseSuggestion } from './lib/suggestions';
import { useFileImport } from './lib/useFileImport';
import { subscribeToMeterTick, usePulse, useSecondsSince } from './lib/visualClock';
import './LiveSessionScreen.css';

export interface LiveSessionScreenProps {
  config: CoachConfig;
  compact: boolean;
  /** The session state, kept by the shell across the Coach tab and the compact bar. */
  store: SessionStore;
  onListeningChange: (listening: boolean) => void;
  onCompactChange: (compact: boolean) => void;
  onViewSession: (sessionId: string) => void;
}

const INTERVIEW_TYPES: { value: InterviewType; label: string }[] = [
  { value: 'behavioral', label: 'Behavioral Interview' },
  { value: 'technical', label: 'Technical Interview' },
  { value: 'case', label: 'Case Study Interview' },
];

const SCROLL_DELAY_MS = 50;

type Level = 'micLevel' | 'speakerLevel';

function sameBesidesLevels(a: SessionState, b: SessionState): boolean {
  return (Object.keys(b) as (keyof SessionState)[]).every(
    (key) => key === 'micLevel' || key === 'speakerLevel' || Object.is(a[key], b[key]),
  );
}

/**
 * The session state for the screen, except that a change of the levels alone keeps the
 * previous snapshot: level events come ten times a second per source, and only the meters
 * (LevelBar reads its own level) need to render them.
 */
export function useSessionState(store: SessionStore): SessionState {
  const shown = useRef<SessionState | null>(null);
  const snapshot = useCallback(() => {
    const next = store.getState();
    if (shown.current === null || !sameBesidesLevels(shown.current, next)) shown.current = next;
    return shown.current;
  }, [store]);
  return useSyncExternalStore(store.subscribe, snapshot);
}

// Swallows drops outside the drop area, so the webview never opens a dropped file as a page.
function useDocumentDropGuard() {
  useEffect(() => {
    const swallow = (event: DragEvent) => event.preventDefault();
    document.addEventListener('dragover', swallow);
    document.addEventListener('drop', swallow);
    return () => {
      document.removeEventListener('dragover', swallow);
      document.removeEventListener('drop', swallow);
    };
  }, []);
}

function uploadProgressText(status: string): string {
  if (status === 'compressing') return 'Compressing audio...';
  if (status === 'uploading') return 'Uploading session...';
  return status;
}

function CompactBar({ state, elapsed, onExpand }: { state: SessionState; elapsed: number; onExpand: () => void }) {
  const current = state.streaming !== '' ? state.streaming : state.tips[state.tips.length - 1] ?? '';
  const tip = current === '' ? null : parseSuggestion(current);
  return (
    <div className="session-compact">
      <div className="session-compact-tip">
        {tip?.form === 'keywords' ? (
          <KeywordChips keywords={tip.keywords} />
        ) : (
          <span className="session-compact-hint">{state.analyzing ? 'Analyzing...' : 'Listening...'}</span>
        )}
      </div>
      <span className="session-timer compact">{formatClock(elapsed)}</span>
      <button type="button" className="session-icon-btn expand no-drag" title="Expand" onClick={onExpand}>
        ⛶
      </button>
    </div>
  );
}

// The meters show the latest levels on the visual clock's tick: the two sources' events arrive
// at unrelated moments, and this way both meters move in one frame.
function LevelBar({ store, label, level, kind }: { store: SessionStore; label: string; level: Level; kind: 'mic' | 'spk' }) {
  const percent = useSyncExternalStore(subscribeToMeterTick, () => store.getState()[level]);
  return (
    <div className="session-level">
      <span className="session-level-label">{label}</span>
      <div className="session-level-track">
        <div className={`session-level-fill ${kind}`} style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

export default function LiveSessionScreen({
  config,
  compact,
  store,
  onListeningChange,
  onCompactChange,
  onViewSession,
}: LiveSessionScreenProps) {
  const state = useSessionState(store);
  const elapsed = useSecondsSince(state.listening ? state.startTime : null);
  const dotOpacity = usePulse(state.listening);
  const tipsRef = useRef<HTMLDivElement>(null);
  const conversationEndRef = useRef<HTMLDivElement>(null);
  const fileImport = useFileImport({
    onText: (text, fileName) => store.addImported(text, fileName),
    onError: (message) => store.setImportError(message),
  });
  useDocumentDropGuard();

  useEffect(() => store.open(), [store]);

  const { listening } = state;
  useEffect(() => onListeningChange(listening), [listening, onListeningChange]);

  // The compact bar exists only for a running session.
  useEffect(() => {
    if (compact && !listening) onCompactChange(false);
  }, [compact, listening, onCompactChange]);

  const lastTip = state.tips[state.tips.length - 1];
  useEffect(() => {
    const timer = setTimeout(() => {
      const list = tipsRef.current;
      if (list) list.scrollTop = list.scrollHeight;
    }, SCROLL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [lastTip, state.tips.length, state.streaming, state.analyzing]);

  useEffect(() => {
    const timer = setTimeout(() => conversationEndRef.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' }), SCROLL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [state.conversation.length, state.myTurn]);

  if (compact) return <CompactBar state={state} elapsed={elapsed} onExpand={() => onCompactChange(false)} />;

  const practice = state.mode === 'practice';
  // From Start until the session has ended, its settings stay as they started.
  const locked = sessionRunning(state);
  const emptyText = listening
    ? 'Listening for conversation...'
    : practice
      ? 'Configure your interview and press Start'
      : 'Press Start to begin coaching';
  const showProgress = state.uploadStatus !== '' && state.uploadStatus !== 'done' && state.uploadError === '';

  return (
    <section className="session">
      <div className="session-status">
        <span className={`session-dot${listening ? ' listening' : ''}`} style={{ opacity: dotOpacity }} />
        <span className="session-status-text">{state.status}</span>
        {listening && (
          <button type="button" className="session-icon-btn no-drag" title="Compact mode" onClick={() => onCompactChange(true)}>
            □
          </button>
        )}
      </div>

      {!listening && (
        <div className="session-setup">
          <div className="session-modes">
            <button
              type="button"
              className={`session-mode${!practice ? ' active' : ''}`}
              aria-pressed={!practice}
              disabled={locked}
              onClick={() => store.choose({ mode: 'coaching' })}
            >
              <span className="session-mode-title">Live Coaching</span>
              <span className="session-mode-text">Get tips during a real meeting</span>
            </button>
            <button
              type="button"
              className={`session-mode${practice ? ' active' : ''}`}
              aria-pressed={practice}
              disabled={locked}
              onClick={() => store.choose({ mode: 'practice' })}
            >
              <span className="session-mode-title">Practice Interview</span>
              <span className="session-mode-text">AI conducts a mock interview</span>
            </button>
          </div>

          {practice && (
            <div className="session-practice">
              <select
                className="session-select"
                aria-label="Interview type"
                value={state.interviewType}
                disabled={locked}
                onChange={(e) => store.choose({ interviewType: e.target.value as InterviewType })}
              >
                {INTERVIEW_TYPES.map(({ value, label }) => (
                  <option key={value} value={value}>
                    {label}
                  </option>
                ))}
              </select>
              <label className="session-check no-drag">
                <input type="checkbox" checked={state.voice} disabled={locked} onChange={(e) => store.choose({ voice: e.target.checked })} />
                Voice interview
              </label>
            </div>
          )}

          <div className={`context-section context-drop no-drag${fileImport.dragOver ? ' drag-over' : ''}`} {...fileImport.dragHandlers}>
            <button
              type="button"
              className="context-header"
              aria-expanded={state.contextOpen}
              onClick={() => store.choose({ contextOpen: !state.contextOpen })}
            >
              <span className="context-title">{practice ? 'Preparation Materials' : 'Meeting Context'}</span>
              {state.context !== '' && <span className="context-dot" aria-label="has context" />}
              <span className="context-toggle">{state.contextOpen ? '▼' : '▶'}</span>
            </button>
            {state.contextOpen && (
              <div className="context-body">
                <textarea
                  className="context-text"
                  rows={4}
                  aria-label={practice ? 'Preparation Materials' : 'Meeting Context'}
                  placeholder={
                    practice
                      ? 'Paste job description, resume, company info, talking points...'
                      : 'Paste job description, meeting agenda, talking points, resume details...'
                  }
                  value={state.context}
                  disabled={locked}
                  onChange={(e) => store.choose({ context: e.target.value })}
                />
                <div className="context-actions">
                  {state.attachedFiles.map((name, i) => (
                    <span key={`${i}-${name}`} className="context-chip" title={name}>
                      {name}
                    </span>
                  ))}
                  <button
                    type="button"
                    className="context-btn"
                    disabled={locked}
                    onClick={() => fileImport.fileInputRef.current?.click()}
                  >
                    + Attach file
                  </button>
                  {state.context !== '' && (
                    <button type="button" className="context-btn" disabled={locked} onClick={() => store.clearContext()}>
                      Clear
                    </button>
                  )}
                  <input
                    ref={fileImport.fileInputRef}
                    type="file"
                    accept={fileImport.ACCEPT}
                    hidden
                    data-testid="context-file"
                    onChange={fileImport.handleFileInput}
                  />
                </div>
              </div>
            )}
            {/* Shown open or closed: a file dropped on the closed section must not fail unseen. */}
            {state.importError !== '' && (
              <div className="context-error" role="status">
                {state.importError}
              </div>
            )}
          </div>

          {state.hasResume && (
            <label className="session-check no-drag">
              <input
                type="checkbox"
                checked={state.includeResume}
                disabled={locked}
                onChange={(e) => store.choose({ includeResume: e.target.checked })}
              />
              Include my resume
            </label>
          )}
        </div>
      )}

      {listening && (
        <div className="session-live">
          <div className="session-levels">
            <LevelBar store={store} label="MIC" level="micLevel" kind="mic" />
            {!practice && <LevelBar store={store} label="SPK" level="speakerLevel" kind="spk" />}
          </div>
          <div className="session-timer">{formatClock(elapsed)}</div>
        </div>
      )}

      {practice && listening ? (
        <div className="session-split">
          <div className="session-panel conversation">
            <div className="session-panel-title">Conversation</div>
            <div className="conversation-list no-drag">
              {state.conversation.length === 0 && <div className="empty-state">Starting interview...</div>}
              {state.conversation.map((entry, i) => (
                <div key={i} className={`conversation-entry ${entry.speaker === 'You' ? 'you' : 'interviewer'}`}>
                  <span className="conversation-speaker">{entry.speaker}</span>
                  <span className="conversation-text">{entry.text}</span>
                </div>
              ))}
              {state.myTurn && <Pulsing className="your-turn">Your turn to respond...</Pulsing>}
              <div ref={conversationEndRef} />
            </div>
          </div>
          <div className="session-panel tips">
            <div className="session-panel-title">Coaching Tips</div>
            <SuggestionsPanel
              ref={tipsRef}
              suggestions={state.tips}
              streaming={state.streaming}
              tipThinking={state.analyzing}
              emptyText="Tips will appear here..."
            />
          </div>
        </div>
      ) : (
        <SuggestionsPanel
          ref={tipsRef}
          suggestions={state.tips}
          streaming={state.streaming}
          tipThinking={state.analyzing}
          emptyText={emptyText}
        />
      )}

      {state.uploadError !== '' && (
        <div className="session-error" role="alert">
          <span className="session-error-text">{state.uploadError}</span>
          {state.retry && (
            <button type="button" className="session-error-btn" onClick={() => void store.retryUpload()}>
              Retry
            </button>
          )}
          <button type="button" className="session-error-btn" title="Dismiss" onClick={() => store.dismissUploadError()}>
            ✕
          </button>
        </div>
      )}

      <UnsentRecordings state={state} store={store} />

      {showProgress && <Pulsing className="session-progress">{uploadProgressText(state.uploadStatus)}</Pulsing>}

      {state.saved && !listening && (
        <div className="session-saved">
          <span>Session saved</span>
          <button type="button" className="btn-link session-saved-link" onClick={() => onViewSession(store.takeSaved())}>
            View in History
          </button>
        </div>
      )}

      <div className="session-controls">
        {listening ? (
          // Disabled while the stop is under way: a second one has nothing to do.
          <button
            type="button"
            className="btn-start btn-stop"
            disabled={state.phase === 'stopping'}
            onClick={() => void store.stop()}
          >
            Stop
          </button>
        ) : (
          <button
            type="button"
            className="btn-start"
            disabled={!canStart(state)}
            title={state.retry ? 'Retry or dismiss the failed upload first' : undefined}
            onClick={() => void store.start(config)}
          >
            {state.connecting ? 'Connecting...' : practice ? 'Start Interview' : 'Start Coaching'}
          </button>
        )}
      </div>
    </section>
  );
}
