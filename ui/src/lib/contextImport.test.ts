import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ACCEPT,
  NO_TEXT_EXTRACTED,
  extractText,
  fileFromDrop,
  importFile,
  validateFile,
} from './contextImport';
import { commentAtProtoBytes, docxBytes, pdfBytes, workbookBytes } from './fixtures/documents';

// Node resolves mammoth's Node entry, which wants a Buffer; the page gets its
// browser entry, which takes an ArrayBuffer. Run that one here too.
vi.mock('mammoth', async () => ({
  // @ts-expect-error the browser bundle ships without type declarations
  default: (await import('mammoth/mammoth.browser.js')).default,
}));

function sized(name: string, bytes: number): File {
  return new File([new Uint8Array(bytes)], name);
}

describe('validateFile', () => {
  it.each([
    { name: 'REPORT.PDF', size: 10, expected: null },
    { name: 'notes.txt', size: 5_242_880, expected: null },
    { name: 'notes.txt', size: 5_242_881, expected: 'File too large (5.0 MB, max 5 MB)' },
    { name: 'agenda.csv', size: 6_000_000, expected: 'File too large (5.7 MB, max 5 MB)' },
    { name: 'Makefile', size: 10, expected: 'Unsupported file type: .makefile' },
    { name: 'notes.pages', size: 10, expected: 'Unsupported file type: .pages' },
    { name: 'backup.tar.gz', size: 10, expected: 'Unsupported file type: .gz' },
    // The type is checked before the size.
    { name: 'movie.mp4', size: 9_000_000, expected: 'Unsupported file type: .mp4' },
  ])('$name of $size bytes → $expected', ({ name, size, expected }) => {
    expect(validateFile(sized(name, size))).toBe(expected);
  });

  it('offers the chooser the accepted extensions with dots', () => {
    expect(ACCEPT).toBe('.txt,.md,.pdf,.docx,.xlsx,.xls,.csv,.json,.xml,.html,.htm,.log');
  });
});

describe('extractText', () => {
  it.each([
    {
      kind: 'a two-page PDF: page items joined by spaces, pages by a blank line',
      name: 'brief.pdf',
      bytes: () => pdfBytes([['Senior (backend) role', 'Berlin'], ['Page two: remote']]),
      expected: 'Senior (backend) role Berlin\n\nPage two: remote',
    },
    {
      kind: 'a PDF named in capitals',
      name: 'REPORT.PDF',
      bytes: () => pdfBytes([['Quarterly numbers']]),
      expected: 'Quarterly numbers',
    },
    {
      kind: 'a DOCX through mammoth raw text, unchanged',
      name: 'cv.docx',
      bytes: () => docxBytes(['Zoë Smith', 'Rust & <C++>']),
      expected: 'Zoë Smith\n\nRust & <C++>\n\n',
    },
    {
      kind: 'a workbook: headed sheets, empty sheet skipped, blank line between',
      name: 'plan.xlsx',
      bytes: () =>
        workbookBytes({ Budget: [['item', 'cost'], ['rent', 1200]], Empty: [], Notes: [['Zoë, Ann']] }, 'xlsx'),
      expected: '[Budget]\nitem,cost\nrent,1200\n\n[Notes]\n"Zoë, Ann"',
    },
    {
      kind: 'a workbook whose only content is its first sheet keeps the heading',
      name: 'plan.xlsx',
      bytes: () => workbookBytes({ Budget: [['rent', 1200]], Blank: [] }, 'xlsx'),
      expected: '[Budget]\nrent,1200',
    },
    {
      kind: 'a one-sheet workbook without heading',
      name: 'single.xlsx',
      bytes: () => workbookBytes({ Only: [['a', 1], ['b', 2]] }, 'xlsx'),
      expected: 'a,1\nb,2',
    },
    {
      kind: 'a legacy XLS',
      name: 'old.xls',
      bytes: () => workbookBytes({ Only: [['legacy', 7]] }, 'biff8'),
      expected: 'legacy,7',
    },
    {
      kind: 'a CSV written out again with its cells as typed',
      name: 'people.csv',
      bytes: () => new TextEncoder().encode('name,start,code\nZoë,2024-01-02,007\n'),
      expected: 'name,start,code\nZoë,2024-01-02,007',
    },
    {
      kind: 'UTF-8 text, untrimmed',
      name: 'notes.md',
      bytes: () => new TextEncoder().encode('  Café — naïve 日本語 ✓\n'),
      expected: '  Café — naïve 日本語 ✓\n',
    },
    {
      kind: 'HTML with its markup kept',
      name: 'page.htm',
      bytes: () => new TextEncoder().encode('<p>Agenda &amp; goals</p>'),
      expected: '<p>Agenda &amp; goals</p>',
    },
  ])('$kind', async ({ name, bytes, expected }) => {
    expect(await extractText(new File([await bytes()], name))).toBe(expected);
  });

  it('gives nothing for a PDF without a text layer', async () => {
    expect((await extractText(new File([pdfBytes([null, null])], 'scan.pdf'))).trim()).toBe('');
  });

  it.each([
    { name: 'broken.pdf', message: 'Invalid PDF structure.' },
    { name: 'broken.docx', message: /central directory/ },
  ])('rejects a damaged $name with the library’s own text', async ({ name, message }) => {
    await expect(extractText(new File(['not a document'], name))).rejects.toThrow(message);
  });
});

describe('a crafted spreadsheet', () => {
  it('cannot add properties to every object in the page', async () => {
    const before = Object.getOwnPropertyNames(Object.prototype);
    try {
      await extractText(new File([await commentAtProtoBytes()], 'crafted.xlsx')).catch(() => '');
      expect(Object.getOwnPropertyNames(Object.prototype)).toEqual(before);
      expect(({} as { c?: unknown }).c).toBeUndefined();
    } finally {
      delete (Object.prototype as { c?: unknown }).c;
    }
  });
});

describe('importFile', () => {
  async function outcome(file: File) {
    const onText = vi.fn();
    const onError = vi.fn();
    await importFile(file, { onText, onError });
    return { onText, onError };
  }

  it('hands over the trimmed text and the file name', async () => {
    const { onText, onError } = await outcome(new File(['\n  Agenda: hiring plan \n'], 'agenda.txt'));
    expect(onText).toHaveBeenCalledExactlyOnceWith('Agenda: hiring plan', 'agenda.txt');
    expect(onError).not.toHaveBeenCalled();
  });

  it.each([
    { case: 'a refused type', file: () => new File(['x'], 'notes.pages'), message: 'Unsupported file type: .pages' },
    { case: 'a scan without text', file: () => new File([pdfBytes([null])], 'scan.pdf'), message: NO_TEXT_EXTRACTED },
    { case: 'whitespace only', file: () => new File([' \n\t '], 'empty.txt'), message: NO_TEXT_EXTRACTED },
    { case: 'a damaged PDF', file: () => new File(['%PDF-1.4 junk'], 'bad.pdf'), message: 'Invalid PDF structure.' },
  ])('reports $case as one error', async ({ file, message }) => {
    const { onText, onError } = await outcome(file());
    expect(onError).toHaveBeenCalledExactlyOnceWith(message);
    expect(onText).not.toHaveBeenCalled();
  });
});

// A drop as the page receives it: files and/or string data by type.
function drop(data: Record<string, string | undefined>, files: File[] = []): DataTransfer {
  return {
    files: files as unknown as FileList,
    getData: (type: string) => data[type] ?? '',
  } as DataTransfer;
}

function base64(text: string): string {
  return btoa(String.fromCharCode(...new TextEncoder().encode(text)));
}

describe('fileFromDrop', () => {
  let invoke: ReturnType<typeof vi.fn<(cmd: string, args: object) => Promise<unknown>>>;

  beforeEach(() => {
    invoke = vi.fn(async () => base64('Zoë’s CV'));
    window.__PARLOWICK__ = { invoke, op: vi.fn(), listen: vi.fn(), unlisten: vi.fn() };
  });

  afterEach(() => {
    delete window.__PARLOWICK__;
  });

  it('takes the first dropped file without asking the core', async () => {
    const first = new File(['a'], 'a.txt');
    const file = await fileFromDrop(drop({ 'text/uri-list': 'file:///x.txt' }, [first, new File(['b'], 'b.txt')]));
    expect(file).toBe(first);
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([
    {
      carrier: 'a uri-list (first line, percent-decoded)',
      data: { 'text/uri-list': '\n file:///home/user/My%20CV.pdf\r\nfile:///home/user/other.pdf\n' },
      path: '/home/user/My CV.pdf',
      name: 'My CV.pdf',
    },
    {
      carrier: 'an html href',
      data: {
        'text/uri-list': 'https://example.invalid/page',
        'text/html': '<a href="https://example.invalid/">x</a><a href="file:///tmp/r%C3%A9sum%C3%A9.docx">CV</a>',
      },
      path: '/tmp/résumé.docx',
      name: 'résumé.docx',
    },
    {
      carrier: 'a bare address in html text',
      data: { 'text/html': '<span>file:///srv/notes/agenda.md</span>' },
      path: '/srv/notes/agenda.md',
      name: 'agenda.md',
    },
  ])('reads the file behind $carrier through the core, within the import limit', async ({ data, path, name }) => {
    const file = await fileFromDrop(drop(data));
    expect(invoke).toHaveBeenCalledExactlyOnceWith('read_file_bytes', { path, maxBytes: 5_242_880 });
    expect(file?.name).toBe(name);
    expect(await file?.text()).toBe('Zoë’s CV');
  });

  it.each([
    { carrier: 'nothing', data: {} },
    { carrier: 'a web address only', data: { 'text/uri-list': 'https://example.invalid/cv.pdf', 'text/plain': 'cv' } },
    { carrier: 'html without a file address', data: { 'text/html': '<a href="http://x.invalid/a.pdf">a</a>' } },
  ])('finds no file in $carrier', async ({ data }) => {
    expect(await fileFromDrop(drop(data))).toBeNull();
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([
    { address: 'file:///home/user/movie.mp4', refusal: 'Unsupported file type: .mp4' },
    { address: 'file:///srv/notes/', refusal: 'Unsupported file type: .file' },
  ])('refuses $address by its name without reading it', async ({ address, refusal }) => {
    await expect(fileFromDrop(drop({ 'text/uri-list': address }))).rejects.toBe(refusal);
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([
    'read /gone.txt: No such file or directory (os error 2)',
    'File too large (5.7 MB, max 5 MB)',
    'read /gone.txt: not a regular file',
  ])('rejects with the core’s text when it refuses the file: %s', async (text) => {
    invoke.mockRejectedValue(text);
    await expect(fileFromDrop(drop({ 'text/uri-list': 'file:///gone.txt' }))).rejects.toBe(text);
  });
});
