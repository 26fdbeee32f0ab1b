declare module 'virtual:velnor-notices' {
  export const notices: unknown;
}
