import { forwardRef } from 'react';
import { parseSuggestion } from './lib/suggestions';
import Pulsing from './Pulsing';

/** Keyword chips pop in one after another. */
const KEYWORD_STAGGER_MS = 60;

export function KeywordChips({ keywords }: { keywords: string[] }) {
  return (
    <>
      {keywords.map((word, i) => (
        <span key={`${i}-${word}`} className="keyword" style={{ animationDelay: `${i * KEYWORD_STAGGER_MS}ms` }}>
          {word}
        </span>
      ))}
    </>
  );
}

export function TipText({ text }: { text: string }) {
  const tip = parseSuggestion(text);
  switch (tip.form) {
    case 'keywords':
      return (
        <>
          <KeywordChips keywords={tip.keywords} />
          {tip.sentence !== null && (
            <>
              {' '}
              <span className="say-this">{tip.sentence}</span>
            </>
          )}
        </>
      );
    case 'arrow':
      return (
        <>
          <span className="tip-context">{tip.before}</span> <span className="say-this">{tip.after}</span>
        </>
      );
    case 'plain':
      return <>{tip.text}</>;
  }
}

// Keyed by text, so a tip pushed out at the top does not replay the others' slide-in.
function stableKey(tips: string[], index: number): string {
  let seen = 0;
  for (let i = 0; i < index; i++) if (tips[i] === tips[index]) seen++;
  return `${seen}:${tips[index]}`;
}

interface SuggestionsPanelProps {
  suggestions: string[];
  streaming: string;
  tipThinking: boolean;
  emptyText: string;
}

/** The finished tips, the tip being written, and "Analyzing conversation..." in one scrolling column. */
const SuggestionsPanel = forwardRef<HTMLDivElement, SuggestionsPanelProps>(function SuggestionsPanel(
  { suggestions, streaming, tipThinking, emptyText },
  ref,
) {
  const empty = suggestions.length === 0 && streaming === '' && !tipThinking;
  return (
    <div className="suggestions no-drag" ref={ref}>
      {empty && <div className="empty-state">{emptyText}</div>}
      {suggestions.map((tip, i) => (
        <div key={stableKey(suggestions, i)} className="suggestion">
          <TipText text={tip} />
        </div>
      ))}
      {streaming !== '' && (
        <div className="suggestion streaming">
          <TipText text={streaming} />
        </div>
      )}
      {tipThinking && streaming === '' && <Pulsing className="tip-thinking">Analyzing conversation...</Pulsing>}
    </div>
  );
});

export default SuggestionsPanel;
