// The chart library's module build reads process.env.NODE_ENV, as left for a bundler; the page
// loads it without one.
window.process = window.process || { env: { NODE_ENV: 'production' } };
