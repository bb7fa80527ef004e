// What a viewer can see of the dashboard in a window of one size, measured in
// the page: the page does not scroll sideways, the title keeps to its lines,
// the connection marker is in the window with its whole text, the columns of
// the first view are in it, every other column can be scrolled into view in
// the tower, body cells sit under their heads and hold their text.
//
// layoutProblems(page, { width, firstView, titleLines }) gives a list of
// problems, empty when there is none. width is the window's width in CSS
// pixels; firstView names the column classes that must show unscrolled.
export function layoutProblems(page, expected) {
  return page.evaluate(({ width, firstView, titleLines }) => {
    const problems = [];
    const box = (element) => element.getBoundingClientRect();
    const px = (value) => Math.round(value);
    const columnName = (th) => th.textContent.trim() || th.className;

    // A phone widens its layout to a page that does not fit, and zooms out.
    if (window.innerWidth !== width || document.documentElement.scrollWidth > width) {
      problems.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${width} px window`);
    }

    const title = document.querySelector('h1');
    const lines = Math.round(box(title).height / parseFloat(getComputedStyle(title).lineHeight));
    if (lines > titleLines) problems.push(`the title takes ${lines} lines, more than ${titleLines}`);

    const marker = document.getElementById('connection');
    const m = box(marker);
    if (m.left < 0 || m.right > width || m.top < 0 || m.bottom > window.innerHeight) {
      problems.push(`the connection marker is at ${px(m.left)}..${px(m.right)} x ${px(m.top)}..${px(m.bottom)}, ` +
        `outside the window`);
    }
    if (marker.scrollWidth > marker.clientWidth + 1) problems.push(`the connection marker's text is cut`);

    const scroller = document.querySelector('.tower-scroll');
    const heads = [...document.querySelectorAll('#tower thead th')];
    scroller.scrollLeft = 0;
    const view = box(scroller);
    const left = Math.max(view.left, 0);
    const right = Math.min(view.right, width);
    const inside = (r, from) => r.left >= from - 1 && r.right <= right + 1;
    const firstClass = (th) => firstView.find((name) => th.classList.contains(name));
    for (const th of heads) {
      if (firstClass(th) && !inside(box(th), left)) {
        problems.push(`the ${columnName(th)} column is not in the first view (${px(box(th).left)}..${px(box(th).right)} ` +
          `of ${px(left)}..${px(right)})`);
      }
    }
    for (const name of firstView) {
      if (!heads.some((th) => th.classList.contains(name))) problems.push(`there is no ${name} column`);
    }

    // Columns pinned to the tower's left edge stay in view; every other one
    // must come into view right of them when the tower is scrolled to it.
    const pinned = heads.filter((th) => getComputedStyle(th).position === 'sticky');
    const pinnedRight = Math.max(left, ...pinned.map((th) => box(th).right));
    for (const th of heads) {
      if (pinned.includes(th)) continue;
      scroller.scrollLeft = 0;
      scroller.scrollLeft = box(th).left - pinnedRight;
      const r = box(th);
      if (!inside(r, pinnedRight)) {
        problems.push(`the ${columnName(th)} column cannot be scrolled into view (${px(r.left)}..${px(r.right)} ` +
          `of ${px(pinnedRight)}..${px(right)})`);
      }
    }
    scroller.scrollLeft = scroller.scrollWidth;
    for (const th of pinned) {
      if (!inside(box(th), left)) problems.push(`the pinned ${columnName(th)} column leaves the view when scrolled`);
    }
    scroller.scrollLeft = 0;

    const rows = [...document.querySelectorAll('#tower tbody tr')];
    if (rows.length === 0) problems.push('the tower has no rows');
    else {
      [...rows[0].cells].forEach((td, i) => {
        const [a, b] = [box(td), box(heads[i])];
        if (Math.abs(a.left - b.left) > 1 || Math.abs(a.width - b.width) > 1) {
          problems.push(`the ${columnName(heads[i])} cells are not under their head ` +
            `(${px(a.left)}+${px(a.width)} against ${px(b.left)}+${px(b.width)})`);
        }
      });
    }
    const overflowing = new Map();
    for (const td of rows.flatMap((tr) => [...tr.cells])) {
      if (td.scrollWidth > td.clientWidth + 1 && !overflowing.has(td.className)) {
        overflowing.set(td.className, `a ${td.className} cell's text "${td.textContent}" is wider than the cell`);
      }
    }
    problems.push(...overflowing.values());
    return problems;
  }, expected);
}
