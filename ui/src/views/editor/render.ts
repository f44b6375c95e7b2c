// Draws a capture with its markup onto a 2D canvas: one function for the screen and the export, so
// what the user sees is what is saved.

import {
  blurBlock,
  blurGrid,
  grow,
  numberRadius,
  shapeBounds,
  SIZE_FACTOR,
  strokeWidth,
  textPx,
  type Box,
  type Shape,
} from "./markup";

export const SYSTEM_SANS = '-apple-system, BlinkMacSystemFont, "Helvetica Neue", "Cantarell", "DejaVu Sans", sans-serif';
export const SELECTION_COLOUR = "#0a84ff";

export function textFont(px: number): string {
  return `600 ${Math.round(px)}px ${SYSTEM_SANS}`;
}

function roundedRect(ctx: CanvasRenderingContext2D, b: Box, radius: number): void {
  const r = Math.max(0, Math.min(radius, b.w / 2, b.h / 2));
  ctx.beginPath();
  ctx.roundRect(b.x, b.y, b.w, b.h, r);
}

// Pixelates an area from the capture itself, not from the shapes drawn over it, so a later blur
// hides earlier markup too.
function drawBlur(ctx: CanvasRenderingContext2D, image: CanvasImageSource, b: Box, naturalWidth: number): void {
  if (b.w <= 0 || b.h <= 0) return;
  const grid = blurGrid(b, blurBlock(b, naturalWidth));
  const scratch = document.createElement("canvas");
  scratch.width = grid.w;
  scratch.height = grid.h;
  const small = scratch.getContext("2d");
  if (!small) return;
  small.imageSmoothingEnabled = true;
  small.drawImage(image, b.x, b.y, b.w, b.h, 0, 0, grid.w, grid.h);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(scratch, 0, 0, grid.w, grid.h, b.x, b.y, b.w, b.h);
}

function drawShape(ctx: CanvasRenderingContext2D, shape: Shape, image: CanvasImageSource, unit: number, width: number) {
  const u = unit;
  switch (shape.t) {
    case "blur":
      drawBlur(ctx, image, shape, width);
      return;
    case "highlight":
      ctx.globalAlpha = 0.32;
      ctx.fillStyle = shape.color;
      roundedRect(ctx, shape, 2 * u);
      ctx.fill();
      return;
    case "rect":
      ctx.strokeStyle = shape.color;
      ctx.lineWidth = strokeWidth(u, shape.size);
      ctx.shadowColor = "rgba(0,0,0,0.25)";
      ctx.shadowBlur = 2 * u;
      roundedRect(ctx, shape, 3 * u);
      ctx.stroke();
      return;
    case "arrow": {
      const n = strokeWidth(u, shape.size);
      const b = 4.2 * n;
      const angle = Math.atan2(shape.y2 - shape.y1, shape.x2 - shape.x1);
      ctx.strokeStyle = shape.color;
      ctx.fillStyle = shape.color;
      ctx.lineWidth = n;
      ctx.shadowColor = "rgba(0,0,0,0.25)";
      ctx.shadowBlur = 2 * u;
      const shaftEnd = { x: shape.x2 - Math.cos(angle) * 0.7 * b, y: shape.y2 - Math.sin(angle) * 0.7 * b };
      ctx.beginPath();
      ctx.moveTo(shape.x1, shape.y1);
      ctx.lineTo(shaftEnd.x, shaftEnd.y);
      ctx.stroke();
      ctx.beginPath();
      ctx.moveTo(shape.x2, shape.y2);
      ctx.lineTo(shape.x2 - b * Math.cos(angle - Math.PI / 7), shape.y2 - b * Math.sin(angle - Math.PI / 7));
      ctx.lineTo(shape.x2 - b * Math.cos(angle + Math.PI / 7), shape.y2 - b * Math.sin(angle + Math.PI / 7));
      ctx.closePath();
      ctx.fill();
      return;
    }
    case "number": {
      const n = numberRadius(u, shape.size);
      ctx.fillStyle = shape.color;
      ctx.shadowColor = "rgba(0,0,0,0.3)";
      ctx.shadowBlur = 2 * u;
      ctx.beginPath();
      ctx.arc(shape.x, shape.y, n, 0, Math.PI * 2);
      ctx.fill();
      ctx.shadowColor = "transparent";
      ctx.shadowBlur = 0;
      ctx.strokeStyle = "#ffffff";
      ctx.lineWidth = 0.8 * u;
      ctx.stroke();
      ctx.fillStyle = "#ffffff";
      ctx.font = `700 ${Math.round(1.15 * n)}px ${SYSTEM_SANS}`;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(String(shape.n), shape.x, shape.y + 0.05 * n);
      return;
    }
    case "text": {
      const f = SIZE_FACTOR[shape.size];
      ctx.font = textFont(textPx(u, shape.size));
      ctx.textBaseline = "alphabetic";
      ctx.textAlign = "left";
      ctx.strokeStyle = "rgba(255,255,255,0.92)";
      ctx.lineWidth = 1.4 * u * f;
      ctx.strokeText(shape.text, shape.x, shape.y);
      ctx.fillStyle = shape.color;
      ctx.fillText(shape.text, shape.x, shape.y);
      return;
    }
  }
}

export interface Scene {
  image: CanvasImageSource;
  naturalWidth: number;
  unit: number;
  shapes: readonly Shape[];
  // Screen only: the shape whose selection frame is drawn, or -1.
  selected?: number;
}

// The drawn width of a text in its font, for the selection frame.
export function measurer(ctx: CanvasRenderingContext2D): (text: string, px: number) => number {
  return (text, px) => {
    ctx.save();
    ctx.font = textFont(px);
    const w = ctx.measureText(text).width;
    ctx.restore();
    return w;
  };
}

export function renderScene(ctx: CanvasRenderingContext2D, scene: Scene): void {
  const { image, unit: u } = scene;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.drawImage(image, 0, 0);
  for (const shape of scene.shapes) {
    ctx.save();
    drawShape(ctx, shape, image, u, scene.naturalWidth);
    ctx.restore();
  }
  const selected = scene.selected ?? -1;
  if (selected >= 0 && selected < scene.shapes.length) {
    const frame = grow(shapeBounds(scene.shapes[selected], u, measurer(ctx)), 3 * u);
    ctx.save();
    ctx.strokeStyle = SELECTION_COLOUR;
    ctx.lineWidth = Math.max(1.5, 0.7 * u);
    ctx.setLineDash([3 * u, 2 * u]);
    ctx.strokeRect(frame.x, frame.y, frame.w, frame.h);
    ctx.restore();
  }
}

// Darkens everything outside the crop and outlines it.
export function renderCropOverlay(ctx: CanvasRenderingContext2D, crop: Box, width: number, height: number): void {
  ctx.save();
  ctx.fillStyle = "rgba(0,0,0,0.5)";
  ctx.beginPath();
  ctx.rect(0, 0, width, height);
  ctx.rect(crop.x, crop.y, crop.w, crop.h);
  ctx.fill("evenodd");
  ctx.strokeStyle = "#ffffff";
  ctx.lineWidth = Math.max(2, width / 600);
  ctx.setLineDash([10, 8]);
  ctx.strokeRect(crop.x, crop.y, crop.w, crop.h);
  ctx.restore();
}

// The edited image as PNG bytes: the crop (or the whole image) with every committed shape.
export async function exportPng(scene: Scene, crop: Box | null, height: number): Promise<Blob> {
  const area = crop ?? { x: 0, y: 0, w: scene.naturalWidth, h: height };
  const canvas = document.createElement("canvas");
  canvas.width = Math.round(area.w);
  canvas.height = Math.round(area.h);
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("Could not export the image");
  ctx.translate(-area.x, -area.y);
  renderScene(ctx, { ...scene, selected: -1 });
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob || blob.size === 0) throw new Error("Could not export the image");
  return blob;
}
