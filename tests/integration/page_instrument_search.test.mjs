// The page's instrument search: codes as before, and common names in Spanish and English,
// without regard to accents or case.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { matchRank, fold } from '../../frontend/js/instrument_names.js';

const LIST = [
  { symbol: 'EUR_USD', display: 'EUR/USD', type: 'CURRENCY', provider: 'OANDA' },
  { symbol: 'USD_JPY', display: 'USD/JPY', type: 'CURRENCY', provider: 'OANDA' },
  { symbol: 'XAU_USD', display: 'Gold', type: 'METAL', provider: 'OANDA' },
  { symbol: 'XAG_USD', display: 'Silver', type: 'METAL', provider: 'OANDA' },
  { symbol: 'WTICO_USD', display: 'West Texas Oil', type: 'CFD', provider: 'OANDA' },
  { symbol: 'BCO_USD', display: 'Brent Crude Oil', type: 'CFD', provider: 'OANDA' },
  { symbol: 'SPX500_USD', display: 'US SPX 500', type: 'CFD', provider: 'OANDA' },
  { symbol: 'DE30_EUR', display: 'Germany 30', type: 'CFD', provider: 'OANDA' },
  { symbol: 'BTCUSDT', display: 'BTC/USDT', type: 'CRYPTO', provider: 'BINANCE' },
  { symbol: 'ETHUSDT', display: 'ETH/USDT', type: 'CRYPTO', provider: 'BINANCE' },
  { symbol: 'ETHBTC', display: 'ETH/BTC', type: 'CRYPTO', provider: 'BINANCE' },
  { symbol: 'BCHUSDT', display: 'BCH/USDT', type: 'CRYPTO', provider: 'BINANCE' },
  { symbol: 'DOGEUSDT', display: 'DOGE/USDT', type: 'CRYPTO', provider: 'BINANCE' },
];

// The symbols a query finds, best first (as the picker orders them).
function search(query) {
  return LIST.map((i) => ({ s: i.symbol, r: matchRank(i, query) }))
    .filter((x) => x.r > 0)
    .sort((a, b) => b.r - a.r)
    .map((x) => x.s);
}

test('common names find their instruments in both languages, accents and case aside', () => {
  for (const [query, found] of [
    ['oro', ['XAU_USD']],
    ['Gold', ['XAU_USD']],
    ['plata', ['XAG_USD']],
    ['SILVER', ['XAG_USD']],
    ['petróleo', ['WTICO_USD', 'BCO_USD']],
    ['petroleo', ['WTICO_USD', 'BCO_USD']],
    ['PETRÓLEO', ['WTICO_USD', 'BCO_USD']],
    ['oil', ['WTICO_USD', 'BCO_USD']],
    ['brent', ['BCO_USD']],
    ['bitcoin', ['BTCUSDT', 'BCHUSDT']],     // bitcoin cash after the exact start
    ['ethereum', ['ETHUSDT', 'ETHBTC']],
    ['ether', ['ETHUSDT', 'ETHBTC']],
    ['dogecoin', ['DOGEUSDT']],
    ['yen', ['USD_JPY']],
    ['dólar', ['EUR_USD', 'USD_JPY', 'XAU_USD', 'XAG_USD', 'WTICO_USD', 'BCO_USD', 'SPX500_USD']],
    ['s&p', ['SPX500_USD']],
    ['alemania', ['DE30_EUR']],
  ]) assert.deepEqual(search(query).sort(), [...found].sort(), query);
});

test('a code or display match comes before a common-name match', () => {
  assert.deepEqual(search('bitcoin'), ['BTCUSDT', 'BCHUSDT']);
  // "eur" is in EUR_USD and DE30_EUR by code, and "euro" names EUR_USD too: codes first.
  const eur = search('eur');
  assert.deepEqual(eur.slice(0, 2).sort(), ['DE30_EUR', 'EUR_USD']);
});

test('codes are still found as before', () => {
  for (const [query, found] of [
    ['', LIST.map((i) => i.symbol)],
    ['EUR/USD', ['EUR_USD']],
    ['eur_usd', ['EUR_USD']],
    ['usd jpy', ['USD_JPY']],
    ['btc', ['BTCUSDT', 'ETHBTC']],
    ['xau', ['XAU_USD']],
    ['zzz', []],
  ]) assert.deepEqual(search(query).sort(), [...found].sort(), query);
});

test('folding drops accents, case, spaces and separators', () => {
  assert.equal(fold('Petróleo Brent'), 'PETROLEOBRENT');
  assert.equal(fold('maíz'), 'MAIZ');
  assert.equal(fold('EUR/USD'), 'EURUSD');
  assert.equal(fold(undefined), '');
});
