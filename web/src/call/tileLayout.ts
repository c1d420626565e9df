// Where the tiles of a call go in the call view: a grid whose cells are as large as the view
// allows at a picture's proportions; with a shared screen, one large tile for it and the others
// in a strip beside it (or below it in a view taller than wide).

export const TILE_GAP = 8;
const ASPECT = 16 / 9;
// The strip beside a shared screen takes at most this share of the view.
const STRIP_SHARE = 0.3;

export interface Grid {
  columns: number;
  rows: number;
  // The width of one cell at the picture's proportions.
  cell: number;
}

// The grid of `count` tiles that gives each the largest cell in width × height.
export function bestGrid(count: number, width: number, height: number): Grid {
  let best: Grid = { columns: 1, rows: Math.max(1, count), cell: 0 };
  for (let columns = 1; columns <= Math.max(1, count); columns += 1) {
    const rows = Math.max(1, Math.ceil(count / columns));
    const w = (width - TILE_GAP * (columns - 1)) / columns;
    const h = (height - TILE_GAP * (rows - 1)) / rows;
    const cell = Math.max(0, Math.min(w, h * ASPECT));
    if (cell > best.cell) best = { columns, rows, cell };
  }
  return best;
}

export interface Layout {
  columns: string;
  rows: string;
  // The large tile's place (grid-column, grid-row) when a screen is shared.
  stage: { column: string; row: string } | null;
}

const repeat = (n: number, size: string) => `repeat(${Math.max(1, n)}, ${size})`;

// `others` tiles beside a shared screen, or `others` tiles alone when nothing is shared.
export function layOut(width: number, height: number, others: number, shared: boolean): Layout {
  if (!shared) {
    const grid = bestGrid(others, width, height);
    return { columns: repeat(grid.columns, "minmax(0, 1fr)"), rows: repeat(grid.rows, "minmax(0, 1fr)"), stage: null };
  }
  if (others === 0) return { columns: "minmax(0, 1fr)", rows: "minmax(0, 1fr)", stage: { column: "1", row: "1" } };
  if (width >= height) {
    const strip = bestGrid(others, width * STRIP_SHARE, height);
    const cell = `${Math.floor(strip.cell)}px`;
    return {
      columns: `minmax(0, 1fr) ${repeat(strip.columns, `minmax(0, ${cell})`)}`,
      rows: repeat(strip.rows, "minmax(0, 1fr)"),
      stage: { column: "1", row: "1 / -1" },
    };
  }
  const strip = bestGrid(others, width, height * STRIP_SHARE);
  const cell = `${Math.floor(strip.cell / ASPECT)}px`;
  return {
    columns: repeat(strip.columns, "minmax(0, 1fr)"),
    rows: `minmax(0, 1fr) ${repeat(strip.rows, `minmax(0, ${cell})`)}`,
    stage: { column: "1 / -1", row: "1" },
  };
}
