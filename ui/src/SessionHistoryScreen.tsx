import Placeholder from './Placeholder';

export interface SessionHistoryScreenProps {
  initialSessionId: string;
}

// Placeholder until the session history is built.
export default function SessionHistoryScreen(_props: SessionHistoryScreenProps) {
  return <Placeholder title="History" text="Your past sessions and their analyses will be listed here." />;
}
