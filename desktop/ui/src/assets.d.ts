// Style sheets are imported for their effect; the page build emits them.
declare module '*.css' {}
