// The bridge's commands, argument keys, events and error codes, from the catalogue that the
// core's constants are generated from too, so that a name or a key cannot drift between them.
import catalogue from '../../../src/bridge_catalogue.json';

type Commands = typeof catalogue.commands;

export type CommandName = keyof Commands;
export type EventName = keyof typeof catalogue.events;
export type ErrorCode = keyof typeof catalogue.errors;

// The JSON value of an argument; the catalogue states each key's type for the core, which
// checks it.
type ArgValue = string | number | boolean | readonly string[];

type KeysOf<C extends CommandName, Part extends 'required' | 'optional'> = C extends CommandName
  ? Commands[C] extends Record<Part, infer Keys>
    ? keyof Keys & string
    : never
  : never;

/** A command's argument object: its required keys, and its optional ones (absent or null). */
export type CommandArgs<C extends CommandName> = { [K in KeysOf<C, 'required'>]: ArgValue } & {
  [K in KeysOf<C, 'optional'>]?: ArgValue | null;
};

/** What invoke takes after the name: nothing for a command without arguments. */
export type ArgsParam<C extends CommandName> = C extends CommandName
  ? [KeysOf<C, 'required'> | KeysOf<C, 'optional'>] extends [never]
    ? []
    : [KeysOf<C, 'required'>] extends [never]
      ? [args?: CommandArgs<C>]
      : [args: CommandArgs<C>]
  : never;

// What each command resolves with, as the catalogue's "reply" says; records stay unknown
// until the screen that reads them checks them. A command missing here is a type error.
type RepliesOf<T extends Record<CommandName, unknown>> = T;
export type Replies = RepliesOf<{
  read_file_bytes: string;
  open_log_dir: null;
  list_audio_devices: unknown;
  start_capture: null;
  stop_capture: null;
  start_device_scan: null;
  stop_device_scan: null;
  scan_audio_devices: unknown;
  start_coaching: null;
  stop_coaching: string | null;
  upload_session: string;
  list_unsent_recordings: unknown;
  discard_recording: null;
}>;

export function isErrorCode(value: unknown): value is ErrorCode {
  return typeof value === 'string' && Object.hasOwn(catalogue.errors, value);
}
