// The page's one script: the style sheet, then the controller's start-up and
// the halos' pulse.
import './style.css';
import { boot } from './controller.js';
import { startPulses } from './pulse.js';

boot();
startPulses();
