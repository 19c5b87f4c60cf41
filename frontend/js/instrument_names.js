// Common names of instruments in Spanish and English, so that the search finds "oro",
// "gold", "petróleo" or "bitcoin" as well as the codes. Matching ignores case, accents,
// spaces and the usual separators.

// Names of a whole symbol (commodities, indices), of an OANDA code part (currencies and
// metals: "XAU" in XAU_USD or XAU_EUR) and of a crypto base asset (BTC in BTCUSDT).
const SYMBOL_NAMES = {
  WTICO_USD: ['petróleo', 'petróleo WTI', 'crudo', 'oil', 'crude oil', 'WTI'],
  BCO_USD: ['petróleo', 'petróleo Brent', 'crudo', 'oil', 'Brent', 'crude oil'],
  NATGAS_USD: ['gas natural', 'natural gas'],
  CORN_USD: ['maíz', 'corn'],
  WHEAT_USD: ['trigo', 'wheat'],
  SOYBN_USD: ['soja', 'soybeans'],
  SUGAR_USD: ['azúcar', 'sugar'],
  SPX500_USD: ['S&P 500', 'SP500', 'índice S&P'],
  NAS100_USD: ['Nasdaq', 'Nasdaq 100'],
  US30_USD: ['Dow Jones', 'Dow'],
  US2000_USD: ['Russell 2000'],
  DE30_EUR: ['DAX', 'Alemania', 'Germany'],
  DE40_EUR: ['DAX', 'Alemania', 'Germany'],
  UK100_GBP: ['FTSE 100', 'Reino Unido', 'United Kingdom'],
  JP225_USD: ['Nikkei', 'Japón', 'Japan'],
  FR40_EUR: ['CAC 40', 'Francia', 'France'],
  EU50_EUR: ['Euro Stoxx 50', 'Eurostoxx'],
  ESPIX_EUR: ['IBEX 35', 'España', 'Spain'],
  HK33_HKD: ['Hang Seng', 'Hong Kong'],
  AU200_AUD: ['ASX 200', 'Australia'],
};

const CODE_NAMES = {
  XAU: ['oro', 'gold'],
  XAG: ['plata', 'silver'],
  XPT: ['platino', 'platinum'],
  XPD: ['paladio', 'palladium'],
  XCU: ['cobre', 'copper'],
  EUR: ['euro'],
  USD: ['dólar', 'dollar'],
  GBP: ['libra', 'libra esterlina', 'pound', 'sterling'],
  JPY: ['yen'],
  CHF: ['franco suizo', 'swiss franc'],
  AUD: ['dólar australiano', 'australian dollar', 'aussie'],
  CAD: ['dólar canadiense', 'canadian dollar', 'loonie'],
  NZD: ['dólar neozelandés', 'new zealand dollar', 'kiwi'],
  MXN: ['peso mexicano', 'mexican peso'],
  CNH: ['yuan', 'renminbi'],
  SEK: ['corona sueca', 'swedish krona'],
  NOK: ['corona noruega', 'norwegian krone'],
  TRY: ['lira turca', 'turkish lira'],
  ZAR: ['rand'],
};

const CRYPTO_NAMES = {
  BTC: ['bitcoin'],
  ETH: ['ethereum', 'ether'],
  SOL: ['solana'],
  BNB: ['binance coin', 'BNB'],
  XRP: ['ripple'],
  DOGE: ['dogecoin'],
  ADA: ['cardano'],
  DOT: ['polkadot'],
  LTC: ['litecoin'],
  BCH: ['bitcoin cash'],
  AVAX: ['avalanche'],
  LINK: ['chainlink'],
  MATIC: ['polygon'],
  POL: ['polygon'],
  TRX: ['tron'],
  SHIB: ['shiba inu'],
  XLM: ['stellar'],
  ATOM: ['cosmos'],
  UNI: ['uniswap'],
  TON: ['toncoin'],
  ETC: ['ethereum classic'],
  LUNA: ['terra'],
  PEPE: ['pepe'],
};

const CRYPTO_QUOTES = ['USDT', 'USDC', 'FDUSD', 'BUSD', 'TUSD', 'BTC', 'ETH', 'BNB', 'EUR', 'TRY', 'BRL'];

// Upper case without accents, spaces or separators: "Petróleo Brent" → "PETROLEOBRENT".
export function fold(text) {
  return String(text ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toUpperCase()
    .replace(/[\s/_\-.&]/g, '');
}

// The common names of an instrument entry ({symbol, type, provider}).
export function commonNames(instrument) {
  const symbol = String(instrument?.symbol ?? '').toUpperCase();
  const names = [...(SYMBOL_NAMES[symbol] ?? [])];
  if (symbol.includes('_')) {
    for (const part of symbol.split('_')) names.push(...(CODE_NAMES[part] ?? []));
  } else {
    const quote = CRYPTO_QUOTES.find((q) => symbol.endsWith(q) && symbol.length > q.length);
    const base = quote ? symbol.slice(0, -quote.length) : symbol;
    names.push(...(CRYPTO_NAMES[base] ?? []));
  }
  return names;
}

// How well `query` finds the instrument: 0 not at all, 3 by its code or display name,
// 2 by a common name that starts with the query, 1 by one that holds it.
export function matchRank(instrument, query) {
  const q = fold(query);
  if (!q) return 3;
  const code = `${fold(instrument?.symbol)} ${fold(instrument?.display)}`;
  if (code.includes(q)) return 3;
  const words = String(query).trim().split(/\s+/).map(fold).filter(Boolean);
  if (words.length > 1 && words.every((w) => code.includes(w))) return 3;
  let best = 0;
  for (const name of commonNames(instrument)) {
    const n = fold(name);
    if (n.startsWith(q)) return 2;
    if (n.includes(q)) best = 1;
  }
  return best;
}
