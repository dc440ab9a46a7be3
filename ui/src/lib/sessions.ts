// The service's session records as the History tab reads them, and how their fields are shown.
import { formatClock } from './suggestions';

export interface SessionSummary {
  id: string;
  created_at: string;
  duration_seconds?: number | null;
  session_type: string;
  status: string;
}

export type ScoreKey = 'overall' | 'clarity' | 'confidence' | 'relevance' | 'structure';

/** A tip the coach gave during the session, `at_seconds` into it. */
export interface SessionTip {
  text: string;
  at_seconds: number;
}

export interface SessionDetail extends SessionSummary {
  error_message?: string | null;
  summary?: string | null;
  scores?: Partial<Record<ScoreKey, number | null>> | null;
  analysis?: string | null;
  transcript?: string | null;
  tips?: SessionTip[];
  /** How far the service's processing is, 0 to 1, while it transcribes; null otherwise. */
  progress?: number | null;
}

/** The score cards, in display order. */
export const SCORE_KEYS: readonly ScoreKey[] = ['overall', 'clarity', 'confidence', 'relevance', 'structure'];

// The service's answers are read field by field: a missing or mistyped field is shown as
// absent rather than breaking the screen.
const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);
const textOr = (value: unknown, fallback: string): string => (typeof value === 'string' ? value : fallback);
const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const numberOrNull = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** One session as the list shows it; null without an identifier to open it by. */
export function parseSessionSummary(value: unknown): SessionSummary | null {
  if (!isRecord(value)) return null;
  const id = typeof value.id === 'number' ? String(value.id) : value.id;
  if (typeof id !== 'string' || id === '') return null;
  return {
    id,
    created_at: textOr(value.created_at, ''),
    duration_seconds: numberOrNull(value.duration_seconds),
    session_type: textOr(value.session_type, ''),
    status: textOr(value.status, 'unknown'),
  };
}

/** The list's entries that can be shown; anything but a list is none. */
export function parseSessionList(body: unknown): SessionSummary[] {
  if (!Array.isArray(body)) return [];
  return body.map(parseSessionSummary).filter((entry): entry is SessionSummary => entry !== null);
}

export function parseSessionDetail(body: unknown): SessionDetail | null {
  const summary = parseSessionSummary(body);
  if (!summary || !isRecord(body)) return null;
  const scores = isRecord(body.scores)
    ? Object.fromEntries(SCORE_KEYS.map((key) => [key, numberOrNull((body.scores as Record<string, unknown>)[key])]))
    : null;
  return {
    ...summary,
    error_message: textOrNull(body.error_message),
    summary: textOrNull(body.summary),
    scores,
    analysis: textOrNull(body.analysis),
    transcript: textOrNull(body.transcript),
    tips: Array.isArray(body.tips) ? body.tips.flatMap(parseTip) : [],
    progress: progressOrNull(body.progress),
  };
}

function parseTip(value: unknown): SessionTip[] {
  if (!isRecord(value) || typeof value.text !== 'string' || value.text === '') return [];
  return [{ text: value.text, at_seconds: Math.max(0, numberOrNull(value.at_seconds) ?? 0) }];
}

function progressOrNull(value: unknown): number | null {
  const fraction = numberOrNull(value);
  return fraction === null ? null : Math.min(1, Math.max(0, fraction));
}

/** A tip's minute into the session: whole minutes, "0 min" in the first one. */
export function tipMinute(atSeconds: number): string {
  return `${Math.floor(atSeconds / 60)} min`;
}

/** The whole detail as Markdown: date, duration, summary, scores, feedback, tips and transcript. */
export function detailMarkdown(detail: SessionDetail): string {
  const parts: string[] = [
    detail.session_type === 'practice' ? '# Practice interview' : '# Live coaching session',
    [`- Date: ${formatDate(detail.created_at)}`, `- Duration: ${formatDuration(detail.duration_seconds)}`].join('\n'),
  ];
  if (detail.summary) parts.push('## Summary', detail.summary.trim());
  const scores = SCORE_KEYS.flatMap((key) => {
    const value = detail.scores?.[key];
    return typeof value === 'number' ? [`- ${key[0]!.toUpperCase()}${key.slice(1)}: ${value}`] : [];
  });
  if (scores.length > 0) parts.push('## Scores', scores.join('\n'));
  if (detail.analysis) parts.push('## Coaching Feedback', detail.analysis.trim());
  if (detail.tips && detail.tips.length > 0) {
    parts.push('## Tips', detail.tips.map((tip) => `- ${tipMinute(tip.at_seconds)}: ${tip.text}`).join('\n'));
  }
  if (detail.transcript) {
    const lines = transcriptLines(detail.transcript).map((line) =>
      line.speaker ? `**${line.speaker}:** ${line.text}` : line.text,
    );
    parts.push('## Transcript', lines.join('\n\n'));
  }
  return parts.join('\n\n') + '\n';
}

/** Statuses during which the service is still working on a session. */
export function isProcessing(status: string): boolean {
  return status === 'transcribing' || status === 'uploading';
}

/** The badge class of a status; anything unknown counts as pending. */
export function statusBadgeClass(status: string): string {
  if (status === 'completed') return 'badge-ok';
  if (status === 'error') return 'badge-err';
  return 'badge-pending';
}

/** A missing, null or zero duration is a dash. */
export function formatDuration(seconds: number | null | undefined): string {
  return seconds ? formatClock(seconds) : '—';
}

/** The creation time in the user's locale: abbreviated month, day, two-digit hour and minute. */
export function formatDate(createdAt: string): string {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return '—';
  return date.toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export type ScoreGrade = 'high' | 'mid' | 'low';

export function scoreGrade(value: number): ScoreGrade {
  if (value >= 80) return 'high';
  if (value >= 60) return 'mid';
  return 'low';
}

export type Speaker = 'You' | 'Them' | 'Interviewer';

export interface TranscriptLine {
  speaker: Speaker | null;
  text: string;
}

const SPEAKER_LINE = /^(You|Them|Interviewer):\s*(.*)$/;

/** The transcript's non-empty lines; a known speaker's name and colon become a label. */
export function transcriptLines(transcript: string): TranscriptLine[] {
  return transcript
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const match = SPEAKER_LINE.exec(line);
      return match ? { speaker: match[1] as Speaker, text: match[2]! } : { speaker: null, text: line };
    });
}
