import type { CoachConfig } from './lib/settings';
import Placeholder from './Placeholder';

export interface AudioSetupScreenProps {
  config: CoachConfig;
  onReady: (config: CoachConfig) => void;
}

// Placeholder until the audio setup is built.
export default function AudioSetupScreen(_props: AudioSetupScreenProps) {
  return <Placeholder title="Audio Setup" text="Microphone, system audio and language choices will appear here." />;
}
