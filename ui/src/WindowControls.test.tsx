import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import WindowControls from './WindowControls';
import { installFakeCore, removeFakeCore } from './test/fakeCore';

// The real bridge over a fake core whose tray host is present or not.
function coreWithTray(present: boolean) {
  const core = installFakeCore();
  const op = vi.fn(async (name: string) => (name === 'app.tray_available' ? present : null));
  window.__PARLOWICK__!.op = op;
  return { core, op };
}

async function renderControls() {
  render(<WindowControls />);
  await act(async () => {});
}

afterEach(removeFakeCore);

describe('the "×" button', () => {
  it.each([
    { tray: true, title: 'Hide to tray', operation: 'window.hide' },
    { tray: false, title: 'Minimize', operation: 'window.minimize' },
  ])('with a tray host $tray: "$title" asks for $operation', async ({ tray, title, operation }) => {
    const { op } = coreWithTray(tray);
    await renderControls();
    fireEvent.click(screen.getByTitle(title));
    expect(op).toHaveBeenLastCalledWith(operation, {});
  });

  it('follows the tray host as it comes and goes', async () => {
    const { core, op } = coreWithTray(false);
    await renderControls();
    expect(screen.getByTitle('Minimize')).toBeInTheDocument();

    await core.emit('tray-available', true);
    fireEvent.click(screen.getByTitle('Hide to tray'));
    expect(op).toHaveBeenLastCalledWith('window.hide', {});

    await core.emit('tray-available', false);
    expect(screen.getByTitle('Minimize')).toBeInTheDocument();
  });
});
