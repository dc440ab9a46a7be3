import { useCallback, useEffect, useRef, useState } from 'react';
import Markdown from 'react-markdown';
import { apiGet } from './lib/api';
import { errorText } from './lib/bridge';
import { TipText } from './SuggestionsPanel';
import {
  SCORE_KEYS,
  detailMarkdown,
  formatDate,
  formatDuration,
  isProcessing,
  parseSessionDetail,
  parseSessionList,
  scoreGrade,
  statusBadgeClass,
  tipMinute,
  transcriptLines,
} from './lib/sessions';
import type { SessionDetail, SessionSummary } from './lib/sessions';
import './SessionHistoryScreen.css';

export interface SessionHistoryScreenProps {
  initialSessionId: string;
}

export const REFRESH_INTERVAL_MS = 5000;

/** The detail, or null on any failure (no token, a non-success status, a network or parsing error). */
async function fetchDetail(id: string): Promise<SessionDetail | null> {
  try {
    const response = await apiGet(`/api/sessions/${id}`);
    if (!response?.ok) return null;
    return parseSessionDetail(await response.json());
  } catch {
    return null;
  }
}

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Pages outside a secure context have no async clipboard; the older command still works there.
    const area = document.createElement('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

function StatusBadge({ status }: { status: string }) {
  return <span className={`badge ${statusBadgeClass(status)}`}>{status.toUpperCase()}</span>;
}

function MarkdownBox({ title, text }: { title: string; text: string }) {
  return (
    <section className="detail-box">
      <h3 className="detail-box-title">{title}</h3>
      {/* Without plugins: raw HTML in the text is shown as text, never run. */}
      <div className="markdown no-drag">
        <Markdown>{text}</Markdown>
      </div>
    </section>
  );
}

function ProgressBar({ fraction }: { fraction: number }) {
  const percent = Math.round(fraction * 100);
  return (
    <div className="detail-progress" role="progressbar" aria-label="Processing" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div className="detail-progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

function Detail({ detail, onBack }: { detail: SessionDetail; onBack: () => void }) {
  const scores = detail.scores
    ? SCORE_KEYS.flatMap((key) => {
        const value = detail.scores?.[key];
        return typeof value === 'number' ? [{ key, value }] : [];
      })
    : [];
  return (
    <>
      <div className="history-header">
        <h2 className="history-title">Session Detail</h2>
        <button type="button" className="history-back" onClick={onBack}>
          ← Back to list
        </button>
      </div>
      <div className="detail-scroll no-drag">
        <div className="detail-meta">
          <span className="session-date">{formatDate(detail.created_at)}</span>
          <span className="session-duration">{formatDuration(detail.duration_seconds)}</span>
          <StatusBadge status={detail.status} />
        </div>
        {detail.status === 'transcribing' && <p className="detail-pending">Transcription in progress...</p>}
        {detail.status === 'transcribing' && typeof detail.progress === 'number' && (
          <ProgressBar fraction={detail.progress} />
        )}
        {detail.error_message && <div className="settings-error">{detail.error_message}</div>}
        {detail.summary && <MarkdownBox title="Summary" text={detail.summary} />}
        {detail.scores && scores.length > 0 && (
          <div className="score-row">
            {scores.map(({ key, value }) => (
              <div key={key} className="score-card">
                <span className="score-value" data-level={scoreGrade(value)}>
                  {value}
                </span>
                <span className="score-label">{key.toUpperCase()}</span>
              </div>
            ))}
          </div>
        )}
        {detail.analysis && <MarkdownBox title="Coaching Feedback" text={detail.analysis} />}
        {detail.tips && detail.tips.length > 0 && (
          <section className="detail-box">
            <h3 className="detail-box-title">Tips</h3>
            <ul className="detail-tips no-drag">
              {detail.tips.map((tip, index) => (
                <li key={index} className="detail-tip">
                  <span className="detail-tip-minute">{tipMinute(tip.at_seconds)}</span>
                  <span className="detail-tip-text">
                    <TipText text={tip.text} />
                  </span>
                </li>
              ))}
            </ul>
          </section>
        )}
        {detail.transcript && (
          <section className="detail-box">
            <div className="detail-box-head">
              <h3 className="detail-box-title">Transcript</h3>
              <span className="detail-box-links">
                <button type="button" className="history-link" onClick={() => copyText(detail.transcript ?? '')}>
                  Copy
                </button>
                <button type="button" className="history-link" onClick={() => copyText(detailMarkdown(detail))}>
                  Copy as Markdown
                </button>
              </span>
            </div>
            <div className="transcript no-drag">
              {transcriptLines(detail.transcript).map((line, index) => (
                <p key={index} className="transcript-line">
                  {line.speaker && (
                    <span className={`speaker-label speaker-${line.speaker.toLowerCase()}`}>{line.speaker}</span>
                  )}
                  {line.text}
                </p>
              ))}
            </div>
          </section>
        )}
      </div>
    </>
  );
}

export default function SessionHistoryScreen({ initialSessionId }: SessionHistoryScreenProps) {
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [detail, setDetail] = useState<SessionDetail | null>(null);
  const [error, setError] = useState('');
  // Counts openings and closings, so an answer that arrives after the user moved on is dropped.
  const view = useRef(0);
  const mounted = useRef(true);

  const open = useCallback(async (id: string) => {
    const ticket = ++view.current;
    const next = await fetchDetail(id);
    if (next && mounted.current && ticket === view.current) setDetail(next);
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (initialSessionId) void open(initialSessionId);
    let active = true;
    (async () => {
      setLoading(true);
      try {
        const response = await apiGet('/api/sessions');
        if (!response?.ok) return;
        const list = parseSessionList(await response.json());
        if (active) setSessions(list);
      } catch (thrown) {
        if (active) setError(errorText(thrown));
      } finally {
        if (active) setLoading(false);
      }
    })();
    return () => {
      active = false;
    };
  }, [initialSessionId, open]);

  // Every detail change sets the timer up afresh; a failed refresh leaves it running.
  useEffect(() => {
    if (!detail || !isProcessing(detail.status)) return;
    let active = true;
    const timer = setInterval(async () => {
      const next = await fetchDetail(detail.id);
      if (next && active) setDetail(next);
    }, REFRESH_INTERVAL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [detail]);

  if (detail) {
    return (
      <div className="history">
        <Detail
          detail={detail}
          onBack={() => {
            view.current++;
            setDetail(null);
          }}
        />
      </div>
    );
  }

  return (
    <div className="history">
      <div className="history-header">
        <h2 className="history-title">Session History</h2>
      </div>
      {loading && <p className="history-note">Loading...</p>}
      {error && <div className="settings-error">{error}</div>}
      {!loading && sessions.length === 0 && (
        <p className="history-note">No sessions yet. Start a coaching session to see history here.</p>
      )}
      {sessions.length > 0 && (
        <ul className="session-list no-drag">
          {sessions.map((session) => (
            <li key={session.id}>
              <button type="button" className="session-row" onClick={() => void open(session.id)}>
                <span className="session-date">{formatDate(session.created_at)}</span>
                <span className="session-duration">{formatDuration(session.duration_seconds)}</span>
                {session.session_type === 'practice' && <span className="badge badge-practice">Practice</span>}
                <StatusBadge status={session.status} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
