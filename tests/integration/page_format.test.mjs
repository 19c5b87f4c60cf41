// The page's price formatting: how many decimals a price is shown with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pricePrecision, fmtPrice, isForex, pipFactor, contractMultiplier } from '../../frontend/js/format.js';

test('price decimals follow the pip location, and for Binance at least four significant digits', () => {
  const binance = (pip) => ({ provider: 'BINANCE', pip });
  const oanda = (pip) => ({ provider: 'OANDA', pip });
  for (const [info, sample, decimals] of [
    [oanda(-4), 1.0768, 5],          // one digit below the pip
    [oanda(-2), 150.12, 3],          // JPY pairs
    [oanda(0), 18250.5, 1],          // an index
    [binance(-2), 79731.52, 2],      // the exchange's precision
    [binance(-2), 150.2, 2],
    [binance(-2), 0.5512, 4],        // -2 is the fallback when the exchange gives none: the price has its say
    [binance(-2), 0.00002134, 8],
    [binance(-8), 0.00002134, 8],
    [binance(-2), undefined, 2],     // no price yet
    [null, 2000, 2],                 // unknown instrument: from the price alone
    [null, 0.5, 6],
    [null, undefined, 5],
  ]) assert.equal(pricePrecision(info, sample), decimals, `${JSON.stringify(info)} ${sample}`);
  assert.equal(fmtPrice(0.5512, pricePrecision(binance(-2), 0.5512)), '0,5512');   // in the page's locale (es-ES)
  assert.equal(fmtPrice(null, 2), '—');
});

test('the ticket values an instrument by the server\'s record, or by its name without one', () => {
  const record = (name, pip_size, contract_multiplier, is_forex) =>
    ({ provider: 'OANDA', name, pip_size, contract_multiplier, is_forex });
  for (const [given, forex, factor, multiplier] of [
    [record('EUR_USD', 0.0001, 100000, true), true, 10000, 100000],
    [record('USD_JPY', 0.01, 100000, true), true, 100, 100000],
    [record('XAU_USD', 1, 1, false), false, 1, 1],
    // The record decides, whatever the name looks like.
    [record('DE30_EUR', 0.1, 10, false), false, 10, 10],
    // A name alone (a replay restored from the saved page state).
    ['EUR_USD', true, 10000, 100000],
    ['GBP/JPY', true, 100, 100000],
    ['BTCUSDT', false, 1, 1],
    ['EURUSD', false, 1, 1],
    [null, false, 1, 1],
  ]) {
    const what = JSON.stringify(given);
    assert.equal(isForex(given), forex, what);
    assert.equal(pipFactor(given), factor, what);
    assert.equal(contractMultiplier(given), multiplier, what);
  }
});
