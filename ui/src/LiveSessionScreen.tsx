import type { CoachConfig } from './lib/settings';
import Placeholder from './Placeholder';

export interface LiveSessionScreenProps {
  config: CoachConfig;
  compact: boolean;
  onListeningChange: (listening: boolean) => void;
  onCompactChange: (compact: boolean) => void;
  onViewSession: (sessionId: string) => void;
}

// Placeholder until the live session screen is built.
export default function LiveSessionScreen(_props: LiveSessionScreenProps) {
  return <Placeholder title="Coach" text="Live coaching and practice interviews will run here." />;
}
