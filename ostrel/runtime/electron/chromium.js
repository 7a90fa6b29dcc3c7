'use strict';
module.exports = require('./record');
