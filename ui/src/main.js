// The page's one script: the style sheet, then the controller's start-up.
import './style.css';
import { boot } from './controller.js';

boot();
