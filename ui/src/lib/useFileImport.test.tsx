import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useFileImport } from './useFileImport';

// A screen's use of the hook: a drop area inside a page that also listens,
// and a hidden input behind a button.
function Screen({ onText, onError }: { onText: (t: string, n: string) => void; onError: (m: string) => void }) {
  const { dragOver, dragHandlers, fileInputRef, handleFileInput, ACCEPT } = useFileImport({ onText, onError });
  return (
    <div data-testid="page" onDragOver={pageDragOver} onDrop={pageDrop}>
      <div data-testid="drop" className={dragOver ? 'drag-over' : ''} {...dragHandlers} />
      <input data-testid="input" type="file" hidden ref={fileInputRef} accept={ACCEPT} onChange={handleFileInput} />
      <button onClick={() => fileInputRef.current?.click()}>+ Upload file</button>
    </div>
  );
}

const pageDragOver = vi.fn();
const pageDrop = vi.fn();
let onText: ReturnType<typeof vi.fn<(text: string, name: string) => void>>;
let onError: ReturnType<typeof vi.fn<(message: string) => void>>;
let invoke: ReturnType<typeof vi.fn<(cmd: string, args: object) => Promise<unknown>>>;

beforeEach(() => {
  pageDragOver.mockReset();
  pageDrop.mockReset();
  onText = vi.fn();
  onError = vi.fn();
  invoke = vi.fn();
  window.__PARLOWICK__ = { invoke, op: vi.fn(), listen: vi.fn(), unlisten: vi.fn() };
  render(<Screen onText={onText} onError={onError} />);
});

afterEach(() => {
  delete window.__PARLOWICK__;
});

function dataTransfer(data: Record<string, string | undefined>, files: File[] = []) {
  return { files, types: Object.keys(data), getData: (type: string) => data[type] ?? '' };
}

describe('the file chooser', () => {
  it('is filtered to the accepted extensions and opened by the button', () => {
    const input = screen.getByTestId<HTMLInputElement>('input');
    const click = vi.spyOn(input, 'click');
    fireEvent.click(screen.getByText('+ Upload file'));
    expect(click).toHaveBeenCalled();
    expect(input.accept).toBe('.txt,.md,.pdf,.docx,.xlsx,.xls,.csv,.json,.xml,.html,.htm,.log');
  });

  it('imports the first chosen file and clears the input so it can be chosen again', async () => {
    const input = screen.getByTestId<HTMLInputElement>('input');
    const cleared = vi.spyOn(input, 'value', 'set');
    fireEvent.change(input, { target: { files: [new File([' Job: SRE \n'], 'job.txt'), new File(['b'], 'b.txt')] } });
    await waitFor(() => expect(onText).toHaveBeenCalledExactlyOnceWith('Job: SRE', 'job.txt'));
    expect(cleared).toHaveBeenCalledWith('');
    expect(onError).not.toHaveBeenCalled();
  });

  it('reports a refused file', async () => {
    fireEvent.change(screen.getByTestId('input'), { target: { files: [new File(['x'], 'Makefile')] } });
    await waitFor(() => expect(onError).toHaveBeenCalledExactlyOnceWith('Unsupported file type: .makefile'));
    expect(onText).not.toHaveBeenCalled();
  });
});

describe('the drop area', () => {
  it('highlights while dragged over, keeps the drag from the page and the webview', () => {
    const area = screen.getByTestId('drop');
    // fireEvent returns false when the default was prevented.
    expect(fireEvent.dragEnter(area)).toBe(false);
    expect(fireEvent.dragOver(area)).toBe(false);
    expect(area).toHaveClass('drag-over');
    expect(pageDragOver).not.toHaveBeenCalled();
    fireEvent.dragLeave(area);
    expect(area).not.toHaveClass('drag-over');
  });

  it('imports a dropped file address read through the core', async () => {
    invoke.mockResolvedValue(btoa('Agenda for Monday'));
    const area = screen.getByTestId('drop');
    fireEvent.dragOver(area);
    const notHandled = fireEvent.drop(area, {
      dataTransfer: dataTransfer({ 'text/uri-list': 'file:///home/user/My%20Agenda.md' }),
    });
    expect(notHandled).toBe(false);
    expect(pageDrop).not.toHaveBeenCalled();
    expect(area).not.toHaveClass('drag-over');
    await waitFor(() => expect(onText).toHaveBeenCalledExactlyOnceWith('Agenda for Monday', 'My Agenda.md'));
    expect(invoke).toHaveBeenCalledWith('read_file_bytes', { path: '/home/user/My Agenda.md', maxBytes: 5_242_880 });
  });

  it('imports only the first of several dropped files', async () => {
    fireEvent.drop(screen.getByTestId('drop'), {
      dataTransfer: dataTransfer({}, [new File(['first'], 'one.log'), new File(['second'], 'two.log')]),
    });
    await waitFor(() => expect(onText).toHaveBeenCalledExactlyOnceWith('first', 'one.log'));
  });

  it.each([
    { case: 'carries no file', data: { 'text/plain': 'hello' }, read: undefined, message: 'Drop failed — unsupported drop type' },
    {
      case: 'names a file the core cannot read',
      data: { 'text/uri-list': 'file:///gone.txt' },
      read: () => Promise.reject('read /gone.txt: No such file or directory (os error 2)'),
      message: 'read /gone.txt: No such file or directory (os error 2)',
    },
    {
      // The size limit applies to the bytes read, not to anything the drop claims.
      case: 'names a file over the limit',
      data: { 'text/uri-list': 'file:///big.txt' },
      read: () => Promise.resolve(btoa('a'.repeat(5 * 1024 * 1024 + 1))),
      message: 'File too large (5.0 MB, max 5 MB)',
    },
  ])('reports a drop that $case', async ({ data, read, message }) => {
    if (read) invoke.mockImplementation(read);
    await act(async () => {
      fireEvent.drop(screen.getByTestId('drop'), { dataTransfer: dataTransfer(data) });
    });
    await waitFor(() => expect(onError).toHaveBeenCalledExactlyOnceWith(message));
    expect(onText).not.toHaveBeenCalled();
  });
});
