import { describe, expect, it } from 'vitest';
import { gradeColour, scoreColour } from './score-colours';

describe('score colour bands', () => {
  it.each([
    [100, 'green'], [90, 'green'], [89.9, 'blue'], [75, 'blue'], [74, 'yellow'], [60, 'yellow'],
    [59, 'orange'], [40, 'orange'], [39.5, 'red'], [0, 'red'],
  ])('score %s is %s', (score, band) => expect(scoreColour(score)).toBe(band));

  it.each([['A', 'green'], ['B', 'blue'], ['C', 'yellow'], ['D', 'orange'], ['F', 'red'], ['E', 'grey'], ['', 'grey']])(
    'grade %j is %s',
    (grade, band) => expect(gradeColour(grade)).toBe(band),
  );
});
