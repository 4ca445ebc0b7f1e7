// The engine a package panel works for: the one chosen, while it still names an
// installation with a build, else the one keepEngineChoice falls back to.
import { useEffect, useRef, useState } from 'react';
import { keepEngineChoice } from './packages.js';

// [engine, choose]. `dropped` runs each time the engine changes, chosen or
// replaced because the chosen one went, so that nothing made for the engine
// before (a loaded catalog, a plan under review) outlives it.
export function useEngineChoice(installations, dropped) {
  const [engine, setEngine] = useState(null);
  const drop = useRef(dropped);
  drop.current = dropped;
  const chosenEngine = keepEngineChoice(installations, engine);
  useEffect(() => {
    if (chosenEngine !== engine) {
      setEngine(chosenEngine);
      drop.current();
    }
  }, [chosenEngine, engine]);

  const choose = (next) => {
    setEngine(next);
    dropped();
  };
  return [chosenEngine, choose];
}
