declare module 'virtual:velnor-notices' {
  export const notices: unknown;
}

/** The host of the update service's endpoint (from the build configuration). */
declare const __VELNOR_UPDATE_HOST__: string;
