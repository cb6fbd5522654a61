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
