// How a dashboard folds the event stream into its own copy of the live state:
// an "initial" event replaces the copy, an "update" event merges each of its
// topics into it. Shared by the page and by the test that checks it.

// Byte order of the UTF-8 keys is code point order, which is not the order of
// JavaScript's UTF-16 string comparison for characters above U+FFFF.
export function compareKeys(a, b) {
  const x = [...a];
  const y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = x[i].codePointAt(0) - y[i].codePointAt(0);
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

export function sortedKeys(object) {
  return Object.keys(object).sort(compareKeys);
}

const maxIndex = 18446744073709551615n;

// An array index written as an object key: an optional "+" and decimal digits
// whose value fits in 64 unsigned bits. Anything else is not an index.
export function readIndex(key) {
  if (!/^\+?[0-9]+$/.test(key)) return undefined;
  const value = BigInt(key.startsWith('+') ? key.slice(1) : key);
  return value <= maxIndex ? value : undefined;
}

// Plain assignment of "__proto__" would set the prototype instead of a member.
function setMember(object, key, value) {
  Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Folds update into base and returns the result; base may be changed in place.
export function merge(base, update) {
  if (isObject(base) && isObject(update)) {
    for (const key of sortedKeys(update)) {
      setMember(base, key, merge(Object.hasOwn(base, key) ? base[key] : null, update[key]));
    }
    return base;
  }
  if (Array.isArray(base) && Array.isArray(update)) {
    base.push(...update);
    return base;
  }
  if (Array.isArray(base) && isObject(update)) {
    // The length is read anew for each key: an append moves the boundary.
    for (const key of sortedKeys(update)) {
      const index = readIndex(key);
      if (index === undefined) continue;
      if (index < BigInt(base.length)) {
        const i = Number(index);
        base[i] = merge(base[i], update[key]);
      } else {
        base.push(update[key]);
      }
    }
    return base;
  }
  return update;
}

// Applies one event of the stream to the folded state and returns the new state.
// The topics of an "update" are merged one by one in byte order, which is what
// merging the whole object does.
export function foldEvent(state, name, data) {
  if (name === 'initial') return data;
  if (name === 'update') return merge(state, data);
  throw new Error(`unexpected event ${name}`);
}

// The driver list as "/api/drivers" returns it: the members' values in byte
// order of their keys; anything but an object gives an empty list.
export function driversOf(driverList) {
  return isObject(driverList) ? sortedKeys(driverList).map((key) => driverList[key]) : [];
}
