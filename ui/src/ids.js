// Device IDs: nine ASCII digits, the first not zero, shown in groups of three.

import { text } from './texts.js';

export const ID_DIGITS = 9;
const GROUP = 3;

export function digitsOnly(s) {
  return s.replace(/[^0-9]/g, '');
}

export function groupDigits(s) {
  const parts = [];
  for (let i = 0; i < s.length; i += GROUP) parts.push(s.slice(i, i + GROUP));
  return parts.join(' ');
}

export function formatId(id) {
  return groupDigits(String(id));
}

// "incomplete", "starts_with_zero" or null for nine digits that make an ID.
export function validateId(digits) {
  if (digits.length !== ID_DIGITS) return 'incomplete';
  if (digits[0] === '0') return 'starts_with_zero';
  return null;
}

// The checks made before asking the backend to connect.
// Gives { target } with the nine digits, or { error } with the text to show.
export function checkTarget(typed, ownId) {
  const digits = digitsOnly(typed);
  const problem = validateId(digits);
  if (problem === 'incomplete') return { error: text('access.idIncomplete') };
  if (problem === 'starts_with_zero') return { error: text('access.idStartsWithZero') };
  if (ownId !== null && ownId !== undefined && String(ownId) === digits) {
    return { error: text('commandError.self_connect') };
  }
  return { target: digits };
}

// Reformats the ID field as the user types, keeping the caret after the same
// number of digits as before (never right after a group's space).
export function formatTypedId(value, caret) {
  const at = caret === null || caret === undefined ? value.length : caret;
  const before = digitsOnly(value.slice(0, at)).length;
  const digits = digitsOnly(value).slice(0, ID_DIGITS);
  const formatted = groupDigits(digits);
  const wanted = Math.min(before, digits.length);
  let newCaret = 0;
  for (let i = 0, seen = 0; i < formatted.length && seen < wanted; i++) {
    if (formatted[i] !== ' ') {
      seen++;
      newCaret = i + 1;
    }
  }
  return { text: formatted, caret: newCaret };
}

// "id" as a word, optional white space, at most one colon or hyphen with
// optional white space after it, then a run of digits and separators (any
// number of them in a row). The mark opens the second white-space run, so a
// blank stretch after the label is read by one run only: a try that finds no
// digit costs one pass over the stretch, and the search stays linear. Two
// optional runs side by side would split the stretch every possible way.
const LABELLED_RUN = /(?<![A-Za-z0-9_])[iI][dD](?![A-Za-z0-9_])\s*(?:[:\uFF1A-]\s*)?([0-9][0-9 .\u00A0-]*)/;
// A digit, then steps of at most one separator and a digit.
const DIGIT_RUN = /[0-9](?:[ .\u00A0-]?[0-9])*/g;

// The digits of a run when it holds exactly nine, else null. Stops reading at
// a tenth digit, so a long run costs no more than its first ten digits.
function nineDigitsOf(run) {
  let digits = '';
  for (const c of run) {
    if (c >= '0' && c <= '9') {
      if (digits.length === ID_DIGITS) return null;
      digits += c;
    }
  }
  return digits.length === ID_DIGITS ? digits : null;
}

// Finds the ID inside a pasted text: first after an "ID" label, else the
// first run of exactly nine digits. Gives the nine digits or null.
export function extractPastedId(pasted) {
  const labelled = LABELLED_RUN.exec(pasted);
  const fromLabel = labelled && nineDigitsOf(labelled[1]);
  if (fromLabel) return fromLabel;
  for (const run of pasted.matchAll(DIGIT_RUN)) {
    const digits = nineDigitsOf(run[0]);
    if (digits) return digits;
  }
  return null;
}
