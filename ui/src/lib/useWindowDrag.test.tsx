import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, expect, it, vi } from 'vitest';
import { appWindow } from './bridge';
import { useWindowDrag } from './useWindowDrag';

vi.mock('./bridge', () => ({ appWindow: { startDragging: vi.fn() } }));

function Panel() {
  const startDrag = useWindowDrag();
  return (
    <div data-testid="panel" onMouseDown={startDrag}>
      <p>Empty panel text</p>
      <button type="button">
        <span>Inside a button</span>
      </button>
      <input aria-label="a field" />
      <select aria-label="a select">
        <option>one</option>
      </select>
      <textarea aria-label="a text area" />
      <div className="no-drag">
        <p>Inside a no-drag region</p>
      </div>
    </div>
  );
}

beforeEach(() => {
  vi.mocked(appWindow.startDragging).mockReset().mockResolvedValue(undefined);
  render(<Panel />);
});

it.each([
  { name: 'the panel itself', target: () => screen.getByTestId('panel') },
  { name: 'plain text on the panel', target: () => screen.getByText('Empty panel text') },
])('a mouse-down on $name starts a window drag', ({ target }) => {
  const notPrevented = fireEvent.mouseDown(target(), { button: 0 });

  expect(appWindow.startDragging).toHaveBeenCalledTimes(1);
  expect(notPrevented).toBe(false);
});

it.each([
  { name: 'a button', target: () => screen.getByText('Inside a button') },
  { name: 'a text field', target: () => screen.getByLabelText('a field') },
  { name: 'a select', target: () => screen.getByLabelText('a select') },
  { name: 'a text area', target: () => screen.getByLabelText('a text area') },
  { name: 'a no-drag region', target: () => screen.getByText('Inside a no-drag region') },
])('a mouse-down inside $name keeps its default action', ({ target }) => {
  const notPrevented = fireEvent.mouseDown(target(), { button: 0 });

  expect(appWindow.startDragging).not.toHaveBeenCalled();
  expect(notPrevented).toBe(true);
});

it('only the primary button drags', () => {
  fireEvent.mouseDown(screen.getByTestId('panel'), { button: 2 });

  expect(appWindow.startDragging).not.toHaveBeenCalled();
});

it('a refused drag is not an error', async () => {
  vi.mocked(appWindow.startDragging).mockRejectedValue('window.start_drag not allowed on window overlay');

  expect(() => fireEvent.mouseDown(screen.getByTestId('panel'), { button: 0 })).not.toThrow();
  await Promise.resolve();
});
