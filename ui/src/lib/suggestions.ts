// Pure helpers of the live session screen: tip parsing, the clock, upload errors.
import type { ErrorCode } from './catalogue';

/** Finished tips kept on screen, oldest dropped first. */
export const MAX_TIPS = 12;

export type Suggestion =
  | { form: 'keywords'; keywords: string[]; sentence: string | null }
  | { form: 'arrow'; before: string; after: string }
  | { form: 'plain'; text: string };

const ARROW = '→';

/** "[a, b] → say this", "context → say this", or plain text. */
export function parseSuggestion(text: string): Suggestion {
  const bracket = text.indexOf(']');
  const arrow = text.indexOf(ARROW);
  if (text.startsWith('[') && bracket > 0) {
    const keywords = text
      .slice(1, bracket)
      .split(',')
      .map((word) => word.trim())
      .filter((word) => word !== '');
    const sentence = arrow > bracket ? text.slice(arrow + ARROW.length).trim() : '';
    return { form: 'keywords', keywords, sentence: sentence === '' ? null : sentence };
  }
  if (arrow >= 0) {
    return { form: 'arrow', before: text.slice(0, arrow).trim(), after: text.slice(arrow + ARROW.length).trim() };
  }
  return { form: 'plain', text };
}

/** Whole minutes, a colon and two-digit seconds: 0:07, 12:30, 75:02. */
export function formatClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

const LONGEST_SHOWN_ERROR = 80;

/** What the error bar says for a failed upload, from the core's error text and code. */
export function uploadErrorMessage(text: string, code: ErrorCode | null): string {
  if (code === 'upload_unreachable') return 'Upload failed — check your connection';
  if (code === 'upload_rejected') return 'Upload failed — server error';
  // Counted in characters, not UTF-16 units.
  if ([...text].length > LONGEST_SHOWN_ERROR) return 'Upload failed';
  return text;
}
