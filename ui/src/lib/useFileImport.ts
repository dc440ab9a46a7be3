// The chooser and drop-area wiring a screen needs to import a document.

import { useRef, useState, type ChangeEvent, type DragEvent, type RefObject } from 'react';
import { errorText } from './bridge';
import { ACCEPT, UNSUPPORTED_DROP, fileFromDrop, importFile, type ImportCallbacks } from './contextImport';

export interface FileImport {
  dragOver: boolean;
  dragHandlers: {
    onDragOver: (event: DragEvent) => void;
    onDragEnter: (event: DragEvent) => void;
    onDragLeave: (event: DragEvent) => void;
    onDrop: (event: DragEvent) => void;
  };
  fileInputRef: RefObject<HTMLInputElement | null>;
  handleFileInput: (event: ChangeEvent<HTMLInputElement>) => void;
  ACCEPT: string;
}

export function useFileImport(callbacks: ImportCallbacks): FileImport {
  const [dragOver, setDragOver] = useState(false);
  const fileInputRef = useRef<HTMLInputElement | null>(null);
  // Handlers read the latest callbacks, so screens may pass inline functions.
  const latest = useRef(callbacks);
  latest.current = callbacks;

  const report: ImportCallbacks = {
    onText: (text, fileName) => latest.current.onText(text, fileName),
    onError: (message) => latest.current.onError(message),
  };

  const handleFileInput = (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    // Cleared at once so choosing the same file again still fires a change.
    input.value = '';
    if (file) void importFile(file, report);
  };

  const dragHandlers = {
    onDragOver: (event: DragEvent) => {
      event.preventDefault();
      event.stopPropagation();
      setDragOver(true);
    },
    onDragEnter: (event: DragEvent) => {
      event.preventDefault();
      event.stopPropagation();
    },
    onDragLeave: () => {
      setDragOver(false);
    },
    onDrop: (event: DragEvent) => {
      event.preventDefault();
      event.stopPropagation();
      setDragOver(false);
      // The drop's data is only readable during the event, so it is taken now.
      const dropped = fileFromDrop(event.dataTransfer);
      void dropped.then(
        (file) => (file ? importFile(file, report) : report.onError(UNSUPPORTED_DROP)),
        (error: unknown) => report.onError(errorText(error)),
      );
    },
  };

  return { dragOver, dragHandlers, fileInputRef, handleFileInput, ACCEPT };
}
