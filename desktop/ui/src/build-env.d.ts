// The build variables that the pages read; Vite replaces them at build time.
interface ImportMetaEnv {
  readonly VITE_QUILLON_BACKEND_HOST?: string;
  readonly VITE_QUILLON_FALLBACK_ADDRESSES?: string;
  readonly VITE_QUILLON_DOH_RESOLVERS?: string;
  readonly VITE_QUILLON_TLS_PORT?: string;
  readonly VITE_QUILLON_ALT_TLS_PORT?: string;
  readonly VITE_QUILLON_PLAIN_PORT?: string;
  readonly VITE_QUILLON_UPDATE_MANIFEST?: string;
  readonly VITE_QUILLON_BOT_API_BASE?: string;
  readonly VITE_QUILLON_BOT_TOKEN?: string;
  readonly VITE_QUILLON_BOT_CHAT_ID?: string;
  readonly VITE_QUILLON_LOOKUP_RESOLVE_RESOLVER?: string;
  readonly VITE_QUILLON_LOOKUP_DNS_QUERY_RESOLVER?: string;
  readonly VITE_QUILLON_PLAN_TIERS?: string;
  readonly VITE_QUILLON_BANK_NAME?: string;
  readonly VITE_QUILLON_BANK_SWIFT?: string;
  readonly VITE_QUILLON_BANK_ACCOUNT?: string;
  readonly VITE_QUILLON_BANK_HOLDER?: string;
  readonly VITE_QUILLON_BANK_COUNTRY?: string;
  readonly VITE_QUILLON_BANK_CURRENCIES?: string;
}

interface ImportMeta {
  /** Absent where a module runs unbuilt. */
  readonly env?: ImportMetaEnv;
}
