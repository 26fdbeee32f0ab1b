// Where notifications appear and for how long by default; the user settings
// choose among these.
export const toastPositions = ['top-right', 'top-center', 'top-left', 'bottom-right', 'bottom-center', 'bottom-left'] as const;

export type ToastPosition = (typeof toastPositions)[number];

export const defaultToastPosition: ToastPosition = 'top-right';
export const defaultToastDurationSeconds = 5;
