// Turns a chosen or dropped document into plain text for the coach's context
// and the profile's résumé. Everything runs in the page; the only core call is
// `read_file_bytes`, for drops that carry nothing but a file:// address.

import { errorText, invoke } from './bridge';
// The worker script is emitted with the UI's assets and loaded from the app's
// own scheme; nothing is fetched from elsewhere. pdf.js's legacy build: the
// same code runs in the app, in older WebKitGTK releases and under Node in tests.
import pdfWorkerUrl from 'pdfjs-dist/legacy/build/pdf.worker.min.mjs?url';

export const ACCEPTED_EXTENSIONS = [
  'txt',
  'md',
  'pdf',
  'docx',
  'xlsx',
  'xls',
  'csv',
  'json',
  'xml',
  'html',
  'htm',
  'log',
] as const;

export const MAX_CONTEXT_FILE_BYTES = 5 * 1024 * 1024;

/** The file chooser's filter: ".txt,.md,...". */
export const ACCEPT = ACCEPTED_EXTENSIONS.map((extension) => `.${extension}`).join(',');

export const NO_TEXT_EXTRACTED = 'No text extracted from file';
export const UNSUPPORTED_DROP = 'Drop failed — unsupported drop type';

/** The text after the last ".", lower-cased; a name without "." is its own extension. */
export function fileExtension(name: string): string {
  return name.slice(name.lastIndexOf('.') + 1).toLowerCase();
}

/** The refusal of a file by its name alone, or null when its type is accepted. */
export function unsupportedType(name: string): string | null {
  const extension = fileExtension(name);
  return (ACCEPTED_EXTENSIONS as readonly string[]).includes(extension) ? null : `Unsupported file type: .${extension}`;
}

/** Returns the reason a file is refused, or null when it can be imported. */
export function validateFile(file: File): string | null {
  const refusal = unsupportedType(file.name);
  if (refusal) return refusal;
  if (file.size > MAX_CONTEXT_FILE_BYTES) {
    return `File too large (${(file.size / 1048576).toFixed(1)} MB, max 5 MB)`;
  }
  return null;
}

/** Extracts the file's text by its extension (untrimmed). */
export async function extractText(file: File): Promise<string> {
  const bytes = await file.arrayBuffer();
  switch (fileExtension(file.name)) {
    case 'pdf':
      return pdfText(bytes);
    case 'docx':
      return docxText(bytes);
    case 'xlsx':
    case 'xls':
      return workbookText(bytes, 'array');
    case 'csv':
      return workbookText(utf8(bytes), 'string');
    default:
      return utf8(bytes);
  }
}

function utf8(bytes: ArrayBuffer): string {
  return new TextDecoder('utf-8').decode(bytes);
}

// One worker serves every document for the app's lifetime. Handed to pdf.js as
// a ready port, so pdf.js never falls back to running the worker's code on the
// page's own thread.
function ensurePdfWorker(pdfjs: typeof import('pdfjs-dist/legacy/build/pdf.mjs')): void {
  // Without Worker (Node under test) pdf.js runs its worker code in-thread.
  if (typeof Worker === 'undefined' || pdfjs.GlobalWorkerOptions.workerPort) return;
  pdfjs.GlobalWorkerOptions.workerPort = new Worker(pdfWorkerUrl, { type: 'module' });
}

type PdfPage = Awaited<ReturnType<import('pdfjs-dist/legacy/build/pdf.mjs').PDFDocumentProxy['getPage']>>;

// The strings of a page's text items, in order. Read from the stream with a
// reader: getTextContent() iterates the stream with `for await`, which
// WebKitGTK's ReadableStream does not support.
async function pageStrings(page: PdfPage): Promise<string[]> {
  const reader = page.streamTextContent().getReader();
  const strings: string[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return strings;
    for (const item of (value as { items: object[] }).items) {
      if ('str' in item) strings.push(item.str as string);
    }
  }
}

async function pdfText(bytes: ArrayBuffer): Promise<string> {
  const pdfjs = await import('pdfjs-dist/legacy/build/pdf.mjs');
  ensurePdfWorker(pdfjs);
  // Only text is wanted, so pdf.js may never turn font data into code.
  const task = pdfjs.getDocument({
    data: new Uint8Array(bytes),
    isEvalSupported: false,
    verbosity: pdfjs.VerbosityLevel.ERRORS,
  });
  try {
    const document = await task.promise;
    const pages: string[] = [];
    for (let number = 1; number <= document.numPages; number++) {
      const page = await document.getPage(number);
      pages.push((await pageStrings(page)).join(' '));
    }
    return pages.join('\n\n');
  } finally {
    await task.destroy();
  }
}

async function docxText(bytes: ArrayBuffer): Promise<string> {
  const mammoth = (await import('mammoth')).default;
  const result = await mammoth.extractRawText({ arrayBuffer: bytes });
  return result.value;
}

async function workbookText(data: ArrayBuffer | string, type: 'array' | 'string'): Promise<string> {
  const XLSX = await import('xlsx');
  // A CSV's cells stay as written: no reading "2024-01-02" as a date or "007" as 7.
  // Dense sheets: in sparse mode SheetJS 0.18.5 stores a cell comment anchored at
  // "__proto__" on Object.prototype, so a crafted file could reach every object.
  const workbook = XLSX.read(data, { type, raw: type === 'string', dense: true });
  const titled = workbook.SheetNames.length > 1;
  const parts: string[] = [];
  for (const name of workbook.SheetNames) {
    const csv = XLSX.utils.sheet_to_csv(workbook.Sheets[name]);
    if (csv.trim() === '') continue;
    parts.push(titled ? `[${name}]\n${csv}` : csv);
  }
  return parts.join('\n\n');
}

/** The first file:// address a drop carries, or null. */
function droppedFileUri(data: DataTransfer): string | null {
  const uriList = data.getData('text/uri-list').trim();
  const firstLine = uriList.split(/\r?\n/, 1)[0];
  if (firstLine.startsWith('file://')) return firstLine.trim();
  const html = data.getData('text/html');
  if (!html) return null;
  const href = /href\s*=\s*(?:"(file:\/\/[^"]*)"|'(file:\/\/[^']*)')/i.exec(html);
  if (href) return (href[1] ?? href[2]).trim();
  const bare = /file:\/\/\/[^<"]*/.exec(html);
  return bare ? bare[0].trim() : null;
}

function base64Bytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * The file a drop carries: the first dropped file, else the file behind the
 * first file:// address (read through the core). Null when there is neither.
 * An address is checked before anything is read: its type by the name here, its
 * kind and size by the core, which refuses anything but a regular file within
 * the import limit.
 */
export async function fileFromDrop(data: DataTransfer): Promise<File | null> {
  if (data.files && data.files.length > 0) return data.files[0];
  const uri = droppedFileUri(data);
  if (!uri) return null;
  const path = decodeURIComponent(new URL(uri).pathname);
  const name = path.slice(path.lastIndexOf('/') + 1) || 'file';
  const refusal = unsupportedType(name);
  if (refusal) throw refusal;
  const content = await invoke('read_file_bytes', { path, maxBytes: MAX_CONTEXT_FILE_BYTES });
  return new File([base64Bytes(content)], name);
}

export interface ImportCallbacks {
  onText: (text: string, fileName: string) => void;
  onError: (message: string) => void;
}

/** Validates and extracts one file, reporting the outcome through exactly one callback. */
export async function importFile(file: File, { onText, onError }: ImportCallbacks): Promise<void> {
  const refusal = validateFile(file);
  if (refusal) {
    onError(refusal);
    return;
  }
  let text: string;
  try {
    text = (await extractText(file)).trim();
  } catch (error) {
    onError(errorText(error));
    return;
  }
  if (text === '') onError(NO_TEXT_EXTRACTED);
  else onText(text, file.name);
}
