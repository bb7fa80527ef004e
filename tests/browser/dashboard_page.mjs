// The demo dashboard opened in a browser for a test: the page and what went
// wrong in it (errors thrown, errors logged, answers of 400 or more).
const dashboardFolder = new URL('../../dashboard/', import.meta.url);
export { dashboardFolder };

// Opens the dashboard of pageOrigin on the relay at liveOrigin. query holds
// more of the page's parameters; settings, when given, become the page's
// window.dashboardSettings (durations shortened for the test); the URL of
// each event stream the page opens is added to streams.
export async function openDashboard(context, pageOrigin, liveOrigin, problems,
  { query = {}, settings, streams = [] } = {}) {
  const page = await context.newPage();
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/sse') streams.push(request.url());
  });
  page.on('pageerror', (error) => problems.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.console.push(message.text());
  });
  page.on('response', (response) => {
    if (response.status() >= 400) problems.http.push(`${response.status()} for ${response.url()}`);
  });
  if (settings !== undefined) {
    await page.addInitScript((given) => {
      window.dashboardSettings = given;
    }, settings);
  }
  const search = new URLSearchParams({ live: liveOrigin, ...query });
  await page.goto(`${pageOrigin}/?${search}`, { timeout: 15000 });
  await page.waitForFunction(() => window.dashboard !== undefined, null, { timeout: 5000 });
  return page;
}

export function newProblems() {
  return { errors: [], console: [], http: [] };
}

export function describeProblems(problems) {
  return [
    `page errors: ${problems.errors.join('; ') || 'none'}`,
    `console errors: ${problems.console.slice(-5).join('; ') || 'none'}`,
    `HTTP errors: ${problems.http.slice(-5).join('; ') || 'none'}`,
  ].join('\n');
}
