// The welcome tour: a greeting and four cards, with a burst of confetti behind them.

import { ArrowRight, Camera, Copy, FolderHeart, Search, type LucideIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { Backdrop } from "../../components/Backdrop";
import { Keycap } from "../../components/Keycap";
import { formatShortcut } from "../../shell/format";

interface Card {
  icon: LucideIcon;
  heading: string;
  text: string;
  key: "capture" | "quick" | null;
  tip: string;
}

const CARDS: readonly Card[] = [
  {
    icon: Camera,
    heading: "Capture and mark up",
    text: "Grab any part of the screen, then add arrows, boxes, blur, step numbers and text. Copy, save or drag it anywhere.",
    key: "capture",
    tip: "Press it from any app",
  },
  {
    icon: Search,
    heading: "Find any screenshot",
    text: "Type a word you remember, or describe what was in it, like “red car” or “invoice from March”.",
    key: "quick",
    tip: "Quick search opens over any app",
  },
  {
    icon: Copy,
    heading: "Copy text that pastes clean",
    text: "Pull the text out of any screenshot or PDF page, as plain text or Markdown with headings and lists kept.",
    key: null,
    tip: "Right-click any image, or use the preview",
  },
  {
    icon: FolderHeart,
    heading: "Keep it tidy",
    text: "Group screenshots into collections, find duplicates, and clear out old ones in a couple of clicks.",
    key: null,
    tip: "Clean Up and Duplicates are in the sidebar",
  },
];

export interface WelcomeTourProps {
  shortcut: string;
  captureShortcut: string;
  onClose: () => void;
}

export function WelcomeTour({ shortcut, captureShortcut, onClose }: WelcomeTourProps) {
  const [card, setCard] = useState(-1);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const last = CARDS.length - 1;
  const forward = () => (card >= last ? onClose() : setCard(card + 1));
  const forwardRef = useRef(forward);
  forwardRef.current = forward;

  useEffect(() => {
    primaryRef.current?.focus();
  }, [card]);

  // The tour's keys come before any other key handler of the window and go no further.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
      else if (event.key === "Enter" || event.key === "ArrowRight") forwardRef.current();
      else if (event.key === "ArrowLeft") setCard((c) => Math.max(-1, c - 1));
      else return;
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    window.addEventListener("keydown", onKey, { capture: true });
    return () => window.removeEventListener("keydown", onKey, { capture: true });
  }, [onClose]);

  const shown = card >= 0 ? CARDS[card] : null;
  const keyText = shown?.key === "capture" ? captureShortcut : shown?.key === "quick" ? shortcut : "";
  const Icon = shown?.icon;
  return (
    <Backdrop className="tour-backdrop">
      <Confetti />
        <div className="tour pop" role="dialog" aria-modal="true" aria-label="Welcome to Tavrine">
          {shown && Icon ? (
            <div className="tour-card" key={card}>
              <div className="tour-icon">
                <Icon size={26} aria-hidden="true" />
              </div>
              <span className="tour-counter">
                {card + 1} of {CARDS.length}
              </span>
              <h2>{shown.heading}</h2>
              <p>{shown.text}</p>
              <p className="tour-tip">
                {keyText && <Keycap>{formatShortcut(keyText)}</Keycap>} {shown.tip}
              </p>
            </div>
          ) : (
            <div className="tour-card">
              <img src="/icon.png" alt="" width={72} height={72} />
              <h2>Welcome to Tavrine</h2>
              <p>
                Every screenshot you keep is now searchable by its words and by what it shows. Take a 30-second tour
                of the four things worth knowing.
              </p>
            </div>
          )}
          {card >= 0 && (
            <div className="tour-dots" aria-hidden="true">
              {CARDS.map((_, i) => (
                <span key={i} className={i === card ? "dot on" : "dot"} />
              ))}
            </div>
          )}
          <div className="tour-footer">
            {card < last ? (
              <button type="button" className="link-button" onClick={onClose}>
                Skip
              </button>
            ) : (
              <span />
            )}
            <button ref={primaryRef} type="button" className="tool-button primary large" onClick={forward}>
              {card === -1 ? (
                "Show me around"
              ) : card === last ? (
                "Start using Tavrine"
              ) : (
                <>
                  Next <ArrowRight size={15} aria-hidden="true" />
                </>
              )}
            </button>
          </div>
        </div>
    </Backdrop>
  );
}

const COLOURS = ["#ff5f57", "#febc2e", "#28c840", "#3b82f6", "#a855f7", "#ec4899", "#ffffff"];
const PIECES = 160;
const DURATION_S = 3.3;

// A short burst from the two lower corners; none when the system asks for reduced motion.
function Confetti() {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas || window.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return;
    const context = canvas.getContext("2d");
    if (!context) return;
    const ratio = window.devicePixelRatio || 1;
    const width = window.innerWidth;
    const height = window.innerHeight;
    canvas.width = width * ratio;
    canvas.height = height * ratio;
    context.scale(ratio, ratio);
    const pieces = Array.from({ length: PIECES }, (_, i) => {
      const even = i % 2 === 0;
      const angle = ((even ? -60 : -120) * Math.PI) / 180 + (Math.random() * 2 - 1) * 0.45;
      const speed = 9 + Math.random() * 9;
      return {
        x: width * (even ? 0.1 : 0.9),
        y: height * 0.75,
        vx: Math.cos(angle) * speed,
        vy: Math.sin(angle) * speed,
        size: 5 + Math.random() * 5,
        turn: Math.random() * Math.PI,
        spin: Math.random() * 0.3 - 0.15,
        colour: COLOURS[i % COLOURS.length],
      };
    });
    const start = performance.now();
    let frame = 0;
    const draw = (now: number) => {
      const t = (now - start) / 1000;
      context.clearRect(0, 0, width, height);
      context.globalAlpha = Math.min(1, Math.max(0, 3.2 - t));
      for (const p of pieces) {
        p.vy += 0.32;
        p.vx *= 0.985;
        p.vy *= 0.985;
        p.x += p.vx;
        p.y += p.vy;
        p.turn += p.spin;
        context.save();
        context.translate(p.x, p.y);
        context.rotate(p.turn);
        context.fillStyle = p.colour;
        context.fillRect(-p.size / 2, -p.size / 4, p.size, p.size / 2);
        context.restore();
      }
      if (t < DURATION_S) frame = requestAnimationFrame(draw);
      else context.clearRect(0, 0, width, height);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, []);
  return <canvas ref={ref} className="confetti" aria-hidden="true" />;
}
