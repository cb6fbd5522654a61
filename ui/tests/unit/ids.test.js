import { describe, expect, test } from 'vitest';
import { checkTarget, digitsOnly, extractPastedId, formatId, formatTypedId, groupDigits, validateId } from '../../src/ids.js';

describe('digits and groups', () => {
  test.each([
    ['12a3-4.5 6', '123456'],
    ['', ''],
    ['١٢٣ ４５６', ''], // digits of other scripts do not count
  ])('digitsOnly(%j) = %j', (input, out) => expect(digitsOnly(input)).toBe(out));

  test.each([
    ['', ''],
    ['1', '1'],
    ['123', '123'],
    ['1234', '123 4'],
    ['049213', '049 213'],
    ['123456789', '123 456 789'],
  ])('groupDigits(%j) = %j', (input, out) => expect(groupDigits(input)).toBe(out));

  test('formatId takes numbers and texts', () => {
    expect(formatId(704215386)).toBe('704 215 386');
    expect(formatId('100000000')).toBe('100 000 000');
  });

  test.each([
    ['12345678', 'incomplete'],
    ['1234567890', 'incomplete'],
    ['', 'incomplete'],
    ['012345678', 'starts_with_zero'],
    ['100000000', null],
    ['999999999', null],
  ])('validateId(%j) = %j', (input, out) => expect(validateId(input)).toBe(out));
});

describe('checkTarget', () => {
  const OWN = 482193057;
  test.each([
    ['12345678', OWN, { error: 'O ID tem 9 números. Confira com o cliente.' }],
    ['012 345 678', OWN, { error: 'O ID não começa com zero. Confira com o cliente.' }],
    ['482 193 057', OWN, { error: 'Esse é o ID deste computador. Digite o ID do outro computador.' }],
    ['482 193 057', null, { target: '482193057' }],
    ['704.215-386', OWN, { target: '704215386' }],
    ['ID 704 215 386!', OWN, { target: '704215386' }],
    ['1234567890', OWN, { error: 'O ID tem 9 números. Confira com o cliente.' }],
  ])('%j with own ID %j', (typed, own, out) => expect(checkTarget(typed, own)).toEqual(out));
});

describe('formatTypedId', () => {
  // [field after the keystroke, caret] → [field after formatting, caret]
  test.each([
    ['1234', 4, '123 4', 5],
    ['123 4567', 8, '123 456 7', 9],
    ['123 56 789', 4, '123 567 89', 3], // the 4 was just deleted
    ['5123 456 789', 1, '512 345 678', 1], // typed at the start of a full ID: the 9 is dropped
    ['12a', 3, '12', 2],
    ['123 456 789', 11, '123 456 789', 11],
    ['123 4', 3, '123 4', 3], // caret before the space stays after the third digit
    ['123 4', 4, '123 4', 3], // never right after a group's space
    ['', 0, '', 0],
    ['abc', 2, '', 0],
    ['1234', null, '123 4', 5], // no caret reported: as at the end
  ])('%j caret %j → %j caret %j', (value, caret, text, newCaret) => {
    expect(formatTypedId(value, caret)).toEqual({ text, caret: newCaret });
  });
});

describe('extractPastedId', () => {
  test.each([
    ['Seu ID: 123 456 789', '123456789'],
    ['ID\uFF1A987.654.321', '987654321'],
    ['id-123-456-789', '123456789'],
    ['Pedido 111 222 333, ID 704 215 386', '704215386'],
    ['ID: 123 456 789 0 e 555 666 777', '555666777'],
    ['ID:  123  456  789', '123456789'],
    ['123  456  789', null],
    ['Telefone (11) 98765-4321', '987654321'],
    ['Meu iD\t-\u00A0123\u00A0456\u00A0789 obrigado', '123456789'],
    ['ID\n\n704215386', '704215386'],
    ['ID :: 704215386', '704215386'], // two marks break the label; the run rule still finds it
    ['valid 123456789', '123456789'], // "id" inside a word is no label
    ['PEDIDO123456789', '123456789'], // letters around a run do not matter
    ['ID 12 34 56 78 9', '123456789'],
    ['12345678', null],
    ['1234567890', null],
    ['12..345.678.9', null], // two separators in a row end a run
    ['nada aqui', null],
    ['ID: ١٢٣٤٥٦٧٨٩', null],
  ])('%j → %j', (pasted, out) => expect(extractPastedId(pasted)).toBe(out));
});

// Each case is one where the label rule and the run rule give different
// answers, so every part of the label rule decides a result: the text opens
// with another nine-digit number that the run rule alone would take.
describe('extractPastedId: the label rule', () => {
  const EARLIER = 'Pedido 111 222 333, ';
  test.each([
    // the label wins over an earlier run
    ['ID 704 215 386', '704215386'],
    ['Id 704 215 386', '704215386'], // any mix of cases
    // the letters stand as a word: no ASCII letter, digit or underscore on either side
    ['valid 704 215 386', '111222333'],
    ['meu_id 704 215 386', '111222333'],
    ['2id 704 215 386', '111222333'],
    ['id704215386', '111222333'],
    ['id_ 704 215 386', '111222333'],
    ['éID 704 215 386', '704215386'], // only ASCII letters count
    ['İD 704 215 386', '111222333'], // only ASCII "i" and "d" make the label
    // white space is more than spaces, before and after the mark
    ['ID\t704 215 386', '704215386'],
    ['ID\n\r\f\v704 215 386', '704215386'],
    ['ID\u00A0704 215 386', '704215386'],
    ['ID\uFEFF\u2003\u3000\u2028\u2029704 215 386', '704215386'],
    ['ID \t:\n 704 215 386', '704215386'],
    ['ID:\u00A0704 215 386', '704215386'],
    // at most one mark: colon, full-width colon or hyphen
    ['ID\uFF1A704 215 386', '704215386'],
    ['ID \uFF1A 704 215 386', '704215386'],
    ['ID - 704 215 386', '704215386'],
    ['ID :: 704 215 386', '111222333'],
    ['ID : - 704 215 386', '111222333'],
    ['ID; 704 215 386', '111222333'],
    // the labelled run admits separators in a row, no-break spaces included
    ['ID 704\u00A0\u00A0215\u00A0\u00A0386', '704215386'],
    ['ID 704..215--386', '704215386'],
    ['ID 704 \u00A0.-215 386', '704215386'],
    // the labelled run ends at any other character
    ['ID 704 215,386', '111222333'],
    ['ID 704 215\t386', '111222333'],
    // only the first place where a label stands before a digit is tried
    ['ID 12, ID 704 215 386', '111222333'],
    ['ID 1234567890, ID 704 215 386', '111222333'],
    // a label with no digit after it is no such place
    ['meu ID, o novo é ID 704 215 386', '704215386'],
  ])('%j after another number → %j', (tail, out) => expect(extractPastedId(EARLIER + tail)).toBe(out));

  test('a label before the earlier number is tried first', () => {
    expect(extractPastedId('ID 704\u00A0\u00A0215 386 ou 111 222 333')).toBe('704215386');
    expect(extractPastedId('ID 12 ou 111 222 333 ou ID 704 215 386')).toBe('111222333');
  });
});

describe('extractPastedId on long pastes', () => {
  // Numbers, labels, marks and blank stretches, but no run of nine digits.
  const noise = (length) => {
    const piece = 'Pedido 1234 5678, id: 12.34 ou ID  -  abc;\t\u00A0ID\uFF1A\n 98-76 e 1 2 3 4 5 6 7 8 .. ';
    return piece.repeat(Math.ceil(length / piece.length)).slice(0, length);
  };
  const blanks = (length) => 'ID' + ' '.repeat(length);
  const blanksAndMark = (length) => 'ID' + ' \t'.repeat(length / 4) + ':' + '\u00A0 '.repeat(length / 4) + 'x';

  test.each([
    ['100,000 characters with no ID', noise(100_000)],
    ['"ID" and 50,000 spaces', blanks(50_000)],
    ['"ID", 25,000 blanks, a colon and 25,000 blanks', blanksAndMark(50_000)],
  ])('%s give no result', (_, pasted) => expect(extractPastedId(pasted)).toBeNull());

  test('an ID at the end of a long paste is still found', () => {
    expect(extractPastedId(noise(100_000) + ' ID: 704 215 386')).toBe('704215386');
    expect(extractPastedId(blanks(50_000) + '704 215 386')).toBe('704215386');
  });

  // The cost grows with the length of the paste, not with its square: 64
  // times the blanks take at most about 64 times as long (less, with the fixed
  // cost of a call), where a reader that backtracks over them takes about 4000
  // times as long. The bound between the two leaves room for a busy machine.
  test.each([
    ['blanks after a label', blanks],
    ['blanks around a mark', blanksAndMark],
  ])('the cost of %s grows linearly', (_, make) => {
    // the best of a few samples, each of calls adding up to at least 5 ms
    // (one slow sample is enough to show a slow reader)
    const perCall = (pasted) => {
      let best = Infinity;
      for (let sample = 0; sample < 5; sample++) {
        const start = performance.now();
        let calls = 0;
        let elapsed = 0;
        do {
          extractPastedId(pasted);
          calls++;
          elapsed = performance.now() - start;
        } while (elapsed < 5);
        best = Math.min(best, elapsed / calls);
        if (best > 1000) break;
      }
      return best;
    };
    const small = make(2_000);
    const large = make(128_000);
    perCall(small); // warm up
    expect(perCall(large) / perCall(small)).toBeLessThan(640);
  });
});
